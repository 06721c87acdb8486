import { describe, expect, it } from 'vitest'
import { autoSizeRect, containRect, fitKeepingCentre, formatClock, mediaKind, resizeRect } from './overlay_geometry.js'

describe('overlay geometry', () => {
  it('first size: 90 % of the available height, capped by 90 % of the width, centred', () => {
    const avail = { x: 0, y: 30, width: 1920, height: 1050 }
    expect(autoSizeRect(avail, 1600, 900)).toEqual({ x: 120, y: 82.5, width: 1680, height: 945 })
    // A very wide picture: the width cap decides, the height follows the ratio.
    const wide = autoSizeRect(avail, 4000, 500)
    expect(wide.width).toBeCloseTo(1728)
    expect(wide.height).toBeCloseTo(216)
    expect(wide.x + wide.width / 2).toBeCloseTo(960)
  })

  it.each([
    // rect, media, tolerance -> fitted rect or null
    [{ x: 100, y: 100, width: 400, height: 300 }, [16, 9], 1, { x: 100, y: 138, width: 400, height: 225 }],
    [{ x: 100, y: 100, width: 400, height: 226 }, [16, 9], 1, null],
    [{ x: 100, y: 100, width: 400, height: 227 }, [16, 9], 2, null],
    [{ x: 0, y: 0, width: 300, height: 300 }, [1, 2], 1, { x: 75, y: 0, width: 150, height: 300 }],
    [{ x: 0, y: 0, width: 300, height: 300 }, [0, 0], 1, null],
  ])('fit %j to %j keeps the centre', (rect, [mw, mh], tol, want) => {
    expect(fitKeepingCentre(rect, mw, mh, tol)).toEqual(want)
  })

  it.each([
    // the opposite edge stays for west / north; the larger relative change decides on a corner
    ['se', 40, 10, 24, { x: 100, y: 100, width: 240, height: 120 }],
    ['e', 40, 500, 24, { x: 100, y: 100, width: 240, height: 120 }],
    ['s', 0, 50, 24, { x: 100, y: 100, width: 300, height: 150 }],
    ['nw', 20, 50, 24, { x: 200, y: 150, width: 100, height: 50 }],
    ['w', -100, 0, 24, { x: 0, y: 100, width: 300, height: 150 }],
    ['nw', 500, 500, 24, { x: 252, y: 176, width: 48, height: 24 }], // past the opposite edge: the minimum
    ['se', -160, -10, 36, { x: 100, y: 100, width: 72, height: 36 }], // the minimum height decides, ratio kept
  ])('handle %s by (%i, %i), minimum height %i', (dir, dx, dy, minH, want) => {
    const start = { x: 100, y: 100, width: 200, height: 100 }
    expect(resizeRect(start, dir, dx, dy, 2, 48, minH)).toEqual(want)
  })

  it('contain rectangle, clock text and media kinds', () => {
    expect(containRect(400, 400, 200, 100)).toEqual({ x: 0, y: 100, width: 400, height: 200 })
    expect(formatClock(125.9)).toBe('2:05')
    expect(formatClock(NaN)).toBe('0:00')
    expect(['a.MP4', 'b.webm', 'c.png', 'd', ''].map(mediaKind)).toEqual(['video', 'video', 'image', 'image', 'none'])
  })

  // The same list as the core's overlay record (is_shown_video_file): a file
  // is played as what the program times it as.
  it.each([
    ['clip.wmv', 'video'],
    ['CLIP.WMV', 'video'],
    ['clip.mkv', 'video'],
    ['clip.m4v', 'video'],
    ['clip.avi', 'video'],
    ['clip.mov', 'video'],
    ['a.tiff', 'image'],
    ['a.svg', 'image'],
    ['a.avif', 'image'],
    ['a.ico', 'image'],
  ])('%s is shown as a %s', (file, kind) => {
    expect(mediaKind(file)).toBe(kind)
  })
})
