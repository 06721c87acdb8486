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

// The MIME type the picture at `path` is checked as; '' when it is not checked.
export function pictureType(path) {
  const dot = path.lastIndexOf('.')
  return TYPES[dot >= 0 ? path.slice(dot + 1).toLowerCase() : ''] || ''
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
  const type = pictureType(path)
  if (!type || !bytes) return null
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
// Reads the whole file and decodes every frame: call it off a cue's path.
export async function pictureFaultAt(url, path) {
  if (!pictureType(path)) return null
  const bytes = await readBytes(url)
  return bytes ? pictureFault(bytes, path) : null
}
