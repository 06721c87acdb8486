// @vitest-environment node
import { deflateSync } from 'node:zlib'
import { describe, expect, it } from 'vitest'
import { pngDataFault, pngDataSize } from './png_check.js'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  out.write(type, 4, 'latin1')
  Buffer.from(data).copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length)
  return out
}
// A PNG of the given header whose image data is `raw` (filter bytes and
// rows), compressed, split over `parts` IDAT chunks.
function png({ width = 5, height = 3, bitDepth = 8, colourType = 6, interlace = 0, raw, idat, parts = 1 }) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([bitDepth, colourType, 0, 0, interlace], 8)
  const data = idat ?? deflateSync(raw ?? Buffer.alloc(pngDataSize(width, height, bitDepth, colourType, interlace === 1), 7))
  const step = Math.ceil(data.length / parts)
  const idats = []
  for (let k = 0; k < data.length; k += step) idats.push(chunk('IDAT', data.subarray(k, k + step)))
  return new Uint8Array(
    Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), ...idats, chunk('IEND', [])]),
  )
}

describe('a PNG whose image data does not decode', () => {
  it('sizes the image data by colour type, depth and interlace', () => {
    // 5 × 3 RGBA: 3 rows of 1 + 20 bytes; 10 × 1 at 1 bit grey: 1 + 2 bytes.
    expect(pngDataSize(5, 3, 8, 6, false)).toBe(63)
    expect(pngDataSize(10, 1, 1, 0, false)).toBe(3)
    expect(pngDataSize(3, 3, 16, 2, false)).toBe(3 * (1 + 18))
    // 3 × 3 interlaced, 8-bit palette: passes of 1×1, 1×1 (x from 4: none),
    // 1×1 (y from 4: none), 1×1, 2×1, 1×2, 3×1 pixels.
    expect(pngDataSize(3, 3, 8, 3, true)).toBe(2 + 0 + 0 + 2 + 3 + 2 * 2 + 4)
  })

  const good = png({})
  const garbled = (() => {
    const raw = Buffer.from(Array.from({ length: pngDataSize(40, 30, 8, 6, false) }, (_, k) => (k * k * 31) & 0xff))
    const bytes = png({ width: 40, height: 30, raw })
    const at = Buffer.from(bytes).indexOf('IDAT') + 4
    const length = new DataView(bytes.buffer).getUint32(at - 8)
    if (length < 100) throw new Error('the fixture compressed too well to garble')
    // The compressed data after its first block's start, garbled; the
    // chunk's checksum is not what the engine goes by.
    for (let k = at + 8; k < at + length; k++) bytes[k] = (37 * k + 11) & 0xff
    return bytes
  })()
  const CASES = [
    ['a whole picture', good, ''],
    ['its image data over several chunks', png({ width: 60, height: 40, parts: 4 }), ''],
    ['an interlaced picture', png({ width: 9, height: 7, colourType: 3, interlace: 1 }), ''],
    ['garbled compressed data', garbled, 'the image data does not decompress'],
    ['compressed data that stops before the last row', png({ idat: deflateSync(Buffer.alloc(40)) }), 'the image data is cut short'],
    ['a file cut in its image data', good.subarray(0, good.length - 20), 'the chunk IDAT is cut short'],
    ['a file cut after its image data', good.subarray(0, good.length - 12), 'the file ends before its last chunk'],
    ['no image data', png({ idat: Buffer.alloc(0) }), 'the image data is missing'],
    ['not a PNG', new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 5]), null],
    ['an empty file', new Uint8Array(0), null],
  ]
  for (const [what, bytes, fault] of CASES) {
    it(what, async () => {
      expect(await pngDataFault(bytes)).toBe(fault)
    })
  }
})
