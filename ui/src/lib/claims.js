// What a command that names a section or item by index claims it to be, so
// the core can refuse it when the room was switched or the editor's save
// moved or deleted the section since the view read the index: the room the
// view shows ("room"), the section's folder ("sec_path") and the item's key
// ("item_key": the section's folder, "/" and its first file). Members the
// view does not know are left out (the core then does not check them).

const given = (v) => typeof v === 'string'

export function roomClaim(room) {
  return given(room) && room ? { room } : {}
}

export function sectionClaim(room, sec) {
  const out = roomClaim(room)
  if (sec && given(sec.path) && sec.path) out.sec_path = sec.path
  return out
}

export function itemKeyOf(sec, it) {
  if (!sec || !given(sec.path) || !sec.path || !it) return null
  const first = Array.isArray(it.files) && given(it.files[0]) ? it.files[0] : ''
  return `${sec.path}/${first}`
}

export function itemClaimOf(room, sec, it) {
  const out = sectionClaim(room, sec)
  const key = itemKeyOf(sec, it)
  if (key != null) out.item_key = key
  return out
}

// The overlay page's item ({ s, i }) takes the claim members of its record.
export function takeItemClaim(item, rec) {
  if (!rec || typeof rec !== 'object') return
  for (const k of ['room', 'sec_path', 'item_key']) if (given(rec[k])) item[k] = rec[k]
}

export function itemClaim(item) {
  const out = {}
  for (const k of ['room', 'sec_path', 'item_key']) if (given(item[k]) && item[k]) out[k] = item[k]
  return out
}
