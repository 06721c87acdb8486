import { describe, expect, it, vi } from 'vitest'
import { deflateSync } from 'node:zlib'
import { pictureFault, pictureType, sniffedType } from './picture_check.js'

// A stand-in for the engine's ImageDecoder: `frames` is what each frame's
// decode gives (true: whole; an Error: the decoder's rejection), `types` the
// types it takes; `opened` rejects the track metadata (a header it cannot read).
function decoderOf({ frames = [true], types = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'], opened = null } = {}) {
  const made = []
  class FakeDecoder {
    static isTypeSupported(type) {
      return Promise.resolve(types.includes(type))
    }
    constructor(init) {
      this.init = init
      this.asked = []
      this.closed = false
      made.push(this)
      this.tracks = {
        ready: opened ? Promise.reject(opened) : Promise.resolve(),
        selectedTrack: { frameCount: frames.length },
      }
    }
    decode({ frameIndex, completeFramesOnly }) {
      this.asked.push([frameIndex, completeFramesOnly])
      const f = frames[frameIndex]
      return f === true ? Promise.resolve({ image: { close: vi.fn() }, complete: true }) : Promise.reject(f)
    }
    close() {
      this.closed = true
    }
  }
  return { FakeDecoder, made }
}

const named = (name, message) => Object.assign(new Error(message), { name })
const BYTES = new Uint8Array([1, 2, 3, 4])

describe('pictureType', () => {
  it.each([
    ['/r/a.PNG', 'image/png'],
    ['/r/a.apng', 'image/png'],
    ['/r/a.jpg', 'image/jpeg'],
    ['/r/a.JPEG', 'image/jpeg'],
    ['/r/a.gif', 'image/gif'],
    ['/r/a.webp', 'image/webp'],
    ['/r/a.bmp', 'image/bmp'],
    ['/r/a.avif', 'image/avif'],
    ['/r/a.ico', 'image/x-icon'],
    ['/r/a.svg', ''],
    ['/r/a.tiff', ''],
    ['/r/a.heic', ''],
    ['/r/图.片/a', ''],
  ])('%s -> %j', (path, type) => {
    expect(pictureType(path)).toBe(type)
  })
})

describe('pictureFault through the engine decoder', () => {
  it.each([
    ['a still picture that decodes', [true], ''],
    ['an animation whose every frame decodes', [true, true, true], ''],
    ['a picture whose data is cut short', [named('RangeError', 'Unexpected end of image.')], 'RangeError: Unexpected end of image.'],
    [
      'an animation whose seventh frame is garbled',
      [true, true, true, true, true, true, named('EncodingError', 'Failed to decode frame at index 6')],
      'EncodingError: Failed to decode frame at index 6',
    ],
  ])('%s', async (_, frames, want) => {
    const { FakeDecoder, made } = decoderOf({ frames })
    expect(await pictureFault(BYTES, '/r/a.gif', { ImageDecoder: FakeDecoder })).toBe(want)
    const [d] = made
    expect(d.init).toEqual({ data: BYTES, type: 'image/gif' })
    // Every frame up to the first that fails, each asked whole; the decoder closed.
    const upTo = want ? frames.findIndex((f) => f !== true) + 1 : frames.length
    expect(d.asked).toEqual(Array.from({ length: upTo }, (_, k) => [k, true]))
    expect(d.closed).toBe(true)
  })

  it('a header the decoder cannot read is its error', async () => {
    const { FakeDecoder } = decoderOf({ opened: named('InvalidStateError', 'Failed to retrieve track metadata.') })
    expect(await pictureFault(BYTES, '/r/a.webp', { ImageDecoder: FakeDecoder })).toBe(
      'InvalidStateError: Failed to retrieve track metadata.',
    )
  })

  it('a type the decoder does not take goes to a bitmap made from the bytes', async () => {
    const { FakeDecoder, made } = decoderOf({ types: ['image/png'] })
    const ok = vi.fn(() => Promise.resolve({ close: vi.fn() }))
    expect(await pictureFault(BYTES, '/r/a.ico', { ImageDecoder: FakeDecoder, createImageBitmap: ok })).toBe('')
    expect(made).toEqual([])
    const [blob, options] = ok.mock.calls[0]
    expect(blob.type).toBe('image/x-icon')
    expect(blob.size).toBe(4)
    expect(options).toEqual({ resizeWidth: 16, resizeHeight: 16 })
    const refused = () => Promise.reject(named('InvalidStateError', 'The source image could not be decoded.'))
    expect(await pictureFault(BYTES, '/r/a.ico', { ImageDecoder: FakeDecoder, createImageBitmap: refused })).toBe(
      'InvalidStateError: The source image could not be decoded.',
    )
  })

  it('without either, a PNG is checked by its bytes; another type cannot be checked', async () => {
    const chunk = (type, data) => {
      const head = new Uint8Array(8)
      new DataView(head.buffer).setUint32(0, data.length)
      head.set([...type].map((c) => c.charCodeAt(0)), 4)
      return [...head, ...data, 0, 0, 0, 0]
    }
    const png = (idat) =>
      new Uint8Array([
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
        ...chunk('IHDR', [0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0]),
        ...chunk('IDAT', idat),
        ...chunk('IEND', []),
      ])
    expect(await pictureFault(png([...deflateSync(new Uint8Array(9))]), '/r/a.png', {})).toBe('')
    expect(await pictureFault(png([0x78, 0x9c, 1, 2, 3]), '/r/a.png', {})).toBe('the image data does not decompress')
    expect(await pictureFault(BYTES, '/r/a.jpg', {})).toBeNull()
  })

  it('an SVG and a type the engine cannot show are not checked', async () => {
    const { FakeDecoder, made } = decoderOf()
    const bitmap = vi.fn()
    for (const path of ['/r/a.svg', '/r/a.tif'])
      expect(await pictureFault(BYTES, path, { ImageDecoder: FakeDecoder, createImageBitmap: bitmap })).toBeNull()
    expect(made).toEqual([])
    expect(bitmap).not.toHaveBeenCalled()
  })
})

// The first bytes of each type the check takes, as a file of that type begins.
const ascii = (t) => [...t].map((c) => c.charCodeAt(0))
const HEADS = {
  'image/png': [0x89, ...ascii('PNG\r\n\x1a\n'), 0, 0, 0, 13, ...ascii('IHDR')],
  'image/jpeg': [0xff, 0xd8, 0xff, 0xe0, 0, 16, ...ascii('JFIF'), 0, 1, 1, 0, 0, 1],
  'image/gif': [...ascii('GIF89a'), 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0],
  'image/webp': [...ascii('RIFF'), 36, 0, 0, 0, ...ascii('WEBPVP8L'), 20, 0],
  'image/avif': [0, 0, 0, 28, ...ascii('ftypavif'), 0, 0, 0, 0],
  'image/x-icon': [0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 0],
  'image/bmp': [...ascii('BM'), 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0],
}
const headOf = (type) => new Uint8Array(HEADS[type])

describe('a picture is checked as what its bytes are, whatever its name', () => {
  // [bytes, file name, the type its decoder is given]
  it.each([
    ['image/png', 'photo.jpg', 'image/png'],
    ['image/jpeg', 'photo.png', 'image/jpeg'],
    ['image/webp', 'download.jpg', 'image/webp'],
    ['image/gif', 'loop.png', 'image/gif'],
    ['image/png', 'shot.webp', 'image/png'],
    ['image/avif', 'photo.jpg', 'image/avif'],
    ['image/bmp', 'scan.png', 'image/bmp'],
    ['image/x-icon', 'icon.png', 'image/x-icon'],
    ['image/jpeg', 'IMG_0001.HEIC', 'image/jpeg'],
    ['image/png', 'no-extension', 'image/png'],
    ['image/jpeg', 'photo.jpg', 'image/jpeg'],
  ])('%s bytes named %s go to the decoder as %s', async (bytesType, name, want) => {
    const bytes = headOf(bytesType)
    expect(sniffedType(bytes)).toBe(bytesType)
    const { FakeDecoder, made } = decoderOf({ types: Object.keys(HEADS) })
    expect(await pictureFault(bytes, '/r/' + name, { ImageDecoder: FakeDecoder })).toBe('')
    expect(made.map((d) => d.init.type)).toEqual([want])
  })

  it('bytes that name no type are checked as the name says: a body that is no picture is the decoder\'s error', async () => {
    for (const bytes of [BYTES, new Uint8Array(ascii('<svg xmlns="http://www.w3.org/2000/svg"/>')), new Uint8Array(ascii('B'))])
      expect(sniffedType(bytes)).toBe('')
    const { FakeDecoder, made } = decoderOf({ opened: named('InvalidStateError', 'Failed to retrieve track metadata.') })
    expect(await pictureFault(BYTES, '/r/a.png', { ImageDecoder: FakeDecoder })).toBe(
      'InvalidStateError: Failed to retrieve track metadata.',
    )
    expect(made[0].init.type).toBe('image/png')
    // Neither the name nor the bytes give a type: not checked.
    expect(await pictureFault(BYTES, '/r/a.heic', { ImageDecoder: FakeDecoder })).toBeNull()
    expect(await pictureFault(new Uint8Array(ascii('<svg/>')), '/r/a.svg', { ImageDecoder: FakeDecoder })).toBeNull()
  })

  it('a mis-named file cut short is still its decoder\'s error, told as its own type', async () => {
    const { FakeDecoder, made } = decoderOf({ frames: [named('RangeError', 'Unexpected end of image.')] })
    expect(await pictureFault(headOf('image/png'), '/r/a.jpg', { ImageDecoder: FakeDecoder })).toBe(
      'RangeError: Unexpected end of image.',
    )
    expect(made[0].init.type).toBe('image/png')
  })

  it('without a decoder, a mis-named PNG is checked byte by byte and a bitmap is made as its own type', async () => {
    const bitmap = vi.fn(() => Promise.resolve({ close: vi.fn() }))
    expect(await pictureFault(headOf('image/webp'), '/r/a.png', { createImageBitmap: bitmap })).toBe('')
    expect(bitmap.mock.calls[0][0].type).toBe('image/webp')
    // A whole PNG named .jpg decodes by the byte check; its head alone does not.
    const chunk = (type, data) => {
      const head = new Uint8Array(8)
      new DataView(head.buffer).setUint32(0, data.length)
      head.set(ascii(type), 4)
      return [...head, ...data, 0, 0, 0, 0]
    }
    const whole = new Uint8Array([
      ...HEADS['image/png'].slice(0, 8),
      ...chunk('IHDR', [0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0]),
      ...chunk('IDAT', [...deflateSync(new Uint8Array(9))]),
      ...chunk('IEND', []),
    ])
    expect(await pictureFault(whole, '/r/a.jpg', {})).toBe('')
    expect(await pictureFault(headOf('image/png'), '/r/a.jpg', {})).toBeTruthy()
  })
})
