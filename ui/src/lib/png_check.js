// Whether a PNG file's image data can be decoded whole. The engine reads a
// PNG's size from its header and takes a body whose compressed data is
// garbled or cut short with a warning: the picture "loads" and draws
// transparent rows, and neither its load nor its decode fails.

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]
// Channels by colour type (grey, rgb, palette, grey+alpha, rgba).
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }
// Adam7 passes: [x start, y start, x step, y step].
const ADAM7 = [
  [0, 0, 8, 8],
  [4, 0, 8, 8],
  [0, 4, 4, 8],
  [2, 0, 4, 4],
  [0, 2, 2, 4],
  [1, 0, 2, 2],
  [0, 1, 1, 2],
]

export function isPng(bytes) {
  return bytes.length >= 8 && SIGNATURE.every((b, k) => bytes[k] === b)
}

// Bytes of the decompressed image data (each row with its filter byte).
export function pngDataSize(width, height, bitDepth, colourType, interlaced) {
  const bits = bitDepth * (CHANNELS[colourType] ?? 0)
  const rows = (w, h) => (w > 0 && h > 0 ? h * (1 + Math.ceil((w * bits) / 8)) : 0)
  if (!interlaced) return rows(width, height)
  let total = 0
  for (const [xs, ys, dx, dy] of ADAM7) total += rows(Math.ceil((width - xs) / dx), Math.ceil((height - ys) / dy))
  return total
}

// The chunks' layout: { ihdr, idat: [Uint8Array], end } or a fault text.
function readChunks(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const idat = []
  let ihdr = null
  let at = 8
  while (at + 8 <= bytes.length) {
    const length = view.getUint32(at)
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8))
    const data = at + 8
    if (data + length + 4 > bytes.length) return `the chunk ${type} is cut short`
    if (type === 'IHDR' && length >= 13)
      ihdr = {
        width: view.getUint32(data),
        height: view.getUint32(data + 4),
        bitDepth: bytes[data + 8],
        colourType: bytes[data + 9],
        interlaced: bytes[data + 12] === 1,
      }
    else if (type === 'IDAT') idat.push(bytes.subarray(data, data + length))
    else if (type === 'IEND') return { ihdr, idat }
    at = data + length + 4
  }
  return 'the file ends before its last chunk'
}

// Inflates zlib data; resolves with the length it gives, rejects on an error
// of the stream (bad data, bad checksum, cut short).
async function inflatedLength(parts) {
  const stream = new Blob(parts).stream().pipeThrough(new DecompressionStream('deflate'))
  const reader = stream.getReader()
  let n = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) return n
    n += value.length
  }
}

// Resolves with what is wrong with the PNG `bytes` (Uint8Array) as a short
// text, or '' when its image data decodes whole; null when the bytes are not
// a PNG, or cannot be checked here (the engine's own load and decode tell).
export async function pngDataFault(bytes) {
  if (!isPng(bytes)) return null
  if (typeof DecompressionStream !== 'function') return null
  const chunks = readChunks(bytes)
  if (typeof chunks === 'string') return chunks
  const { ihdr, idat } = chunks
  if (!ihdr) return 'the header is missing'
  if (idat.length === 0) return 'the image data is missing'
  const want = pngDataSize(ihdr.width, ihdr.height, ihdr.bitDepth, ihdr.colourType, ihdr.interlaced)
  let got
  try {
    got = await inflatedLength(idat)
  } catch {
    return 'the image data does not decompress'
  }
  return got < want ? 'the image data is cut short' : ''
}
