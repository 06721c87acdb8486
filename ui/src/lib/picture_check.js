// Whether a picture file decodes whole, every frame of it.
//
// This engine reads a picture's size from its header and loads a picture
// whose body is cut short or garbled as if it were fine: the element loads,
// its `decode()` resolves, and it draws grey, transparent rows or nothing
// (PNG, JPEG, GIF, WebP, AVIF, ICO alike). A later frame of an animation (GIF,
// APNG) that does not decode is not seen before it is due. What does tell is
// the engine's own image decoder asked for every frame whole (WebCodecs
// `ImageDecoder` with `completeFramesOnly`): it rejects with the decoder's
// error. It decodes on the engine's media threads, never on the page's. For a
// type it does not take (ICO) a bitmap made from the bytes tells instead (also
// decoded off the page's thread); without either, a PNG's image data is
// checked byte by byte (png_check.js).
//
// A picture is checked as the type its first bytes name (its magic number),
// whatever its file is called: the element draws it by its bytes too, and
// phone photos and downloads often carry another type's extension. Bytes
// that name no type are checked as the name's type (a body that is not that
// type at all is its decoder's error).
//
// Not checked: SVG (a drawing, not decoded data: one that does not parse
// fails the element's load), and types the engine cannot show at all (their
// element's load fails). A body of raw pixels (BMP, an ICO of BMPs) decodes
// whatever its bytes are.
import { pngDataFault } from './png_check.js'

const TYPES = {
  png: 'image/png',
  apng: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  jfif: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  avif: 'image/avif',
  ico: 'image/x-icon',
}

// The MIME type a file named `path` is checked as by its name; '' when the
// name gives none.
export function pictureType(path) {
  const dot = path.lastIndexOf('.')
  return TYPES[dot >= 0 ? path.slice(dot + 1).toLowerCase() : ''] || ''
}

// How many first bytes name a type (sniffedType).
export const SNIFF_BYTES = 16

const startsWith = (bytes, at, text) => [...text].every((c, k) => bytes[at + k] === c.charCodeAt(0))

// The MIME type the first bytes of a picture file name (Uint8Array, at least
// SNIFF_BYTES of it); '' when they name none of the types checked.
export function sniffedType(bytes) {
  if (!bytes) return ''
  const b = bytes
  if (startsWith(b, 0, '\x89PNG\r\n\x1a\n')) return 'image/png'
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg'
  if (startsWith(b, 0, 'GIF87a') || startsWith(b, 0, 'GIF89a')) return 'image/gif'
  if (startsWith(b, 0, 'RIFF') && startsWith(b, 8, 'WEBP')) return 'image/webp'
  if (startsWith(b, 4, 'ftyp') && (startsWith(b, 8, 'avif') || startsWith(b, 8, 'avis'))) return 'image/avif'
  if (b[0] === 0 && b[1] === 0 && b[2] === 1 && b[3] === 0) return 'image/x-icon'
  if (startsWith(b, 0, 'BM')) return 'image/bmp'
  return ''
}

// The type the picture `bytes` named `path` is checked as: its bytes', else
// its name's; '' when it is not checked.
export function checkedType(bytes, path) {
  return sniffedType(bytes) || pictureType(path)
}

const errorText = (e) => (e && e.name && e.message ? `${e.name}: ${e.message}` : String(e))

// Every frame through the engine's image decoder, at its own size (asked for
// a smaller one, this engine's decoder refuses every JPEG). Resolves with
// the decoder's error text, '' when each frame decodes whole, null when the
// decoder does not take the type.
async function decoderFault(Decoder, bytes, type) {
  if (!(await Promise.resolve(Decoder.isTypeSupported(type)).catch(() => false))) return null
  let decoder = null
  try {
    decoder = new Decoder({ data: bytes, type })
    await decoder.tracks.ready
    const track = decoder.tracks.selectedTrack
    const frames = track ? track.frameCount : 0
    if (!(frames > 0)) return 'the picture has no frame'
    for (let k = 0; k < frames; k++) {
      const { image } = await decoder.decode({ frameIndex: k, completeFramesOnly: true })
      image.close()
    }
    return ''
  } catch (e) {
    return errorText(e)
  } finally {
    try {
      decoder?.close()
    } catch {
      // closed already
    }
  }
}

// A bitmap made from the bytes (its first frame), scaled down so that it
// holds little.
async function bitmapFault(makeBitmap, bytes, type) {
  try {
    const bitmap = await makeBitmap(new Blob([bytes], { type }), { resizeWidth: 16, resizeHeight: 16 })
    bitmap.close?.()
    return ''
  } catch (e) {
    return errorText(e)
  }
}

// Resolves with what is wrong with the picture file `bytes` (Uint8Array)
// named `path`, as a short text; '' when it decodes whole; null when it is
// not checked or cannot be checked here. `engine` gives the engine's
// decoders (the page's own by default; tests pass theirs).
export async function pictureFault(bytes, path, engine = globalThis) {
  if (!bytes) return null
  const type = checkedType(bytes, path)
  if (!type) return null
  if (bytes.length === 0) return 'the file is empty'
  if (typeof engine.ImageDecoder === 'function') {
    const fault = await decoderFault(engine.ImageDecoder, bytes, type)
    if (fault !== null) return fault
  }
  if (typeof engine.createImageBitmap === 'function') return bitmapFault(engine.createImageBitmap, bytes, type)
  if (type === 'image/png') return pngDataFault(bytes)
  return null
}

// The bytes at `url` (Uint8Array), or null when they cannot be read; with
// `first`, at most its first `first` bytes (asked as a range; a server that
// sends the whole file is cut here). The read is answered on the program's
// main thread.
export function readBytes(url, first = 0) {
  return new Promise((resolve) => {
    try {
      const xhr = new XMLHttpRequest()
      xhr.open('GET', url)
      xhr.responseType = 'arraybuffer'
      if (first > 0) xhr.setRequestHeader('Range', `bytes=0-${first - 1}`)
      xhr.onload = () => {
        if (!(xhr.response instanceof ArrayBuffer)) return resolve(null)
        const bytes = new Uint8Array(xhr.response)
        resolve(first > 0 && bytes.length > first ? bytes.subarray(0, first) : bytes)
      }
      xhr.onerror = () => resolve(null)
      xhr.send()
    } catch {
      resolve(null)
    }
  })
}

// The check of the picture at `url` (its asset address) named `path`: what
// is wrong with it, '' when it decodes whole, null when it is not checked.
// Reads the whole file and decodes every frame: call it off a cue's path. A
// file whose name gives no type is read whole only when its first bytes
// name one.
export async function pictureFaultAt(url, path) {
  if (!pictureType(path) && !sniffedType(await readBytes(url, SNIFF_BYTES))) return null
  const bytes = await readBytes(url)
  return bytes ? pictureFault(bytes, path) : null
}
