// The view a window shows, from its page address ("index.html?view=diag").
export function viewName(search) {
  const v = new URLSearchParams(search ?? '').get('view')
  return v === null || v === '' ? 'panel' : v
}
