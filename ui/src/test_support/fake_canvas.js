// happy-dom has no 2D canvas and lays nothing out. fakeCanvas() gives every
// element a box and a layout size of width × height and every canvas a
// context that records its drawImage calls (source and arguments); any other
// method is a no-op that returns the context (so gradients and the like
// chain). Undo with vi.restoreAllMocks().
import { vi } from 'vitest'

export function fakeCanvas(width = 320, height = 180) {
  const draws = []
  const ctx = new Proxy(
    {},
    {
      get: (own, key) => (key in own ? own[key] : key === 'drawImage' ? (...args) => draws.push(args) : () => ctx),
      set: (own, key, value) => {
        own[key] = value
        return true
      },
    },
  )
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx)
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ x: 0, y: 0, left: 0, top: 0, right: width, bottom: height, width, height }),
  )
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockImplementation(() => width)
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(() => height)
  return { draws }
}
