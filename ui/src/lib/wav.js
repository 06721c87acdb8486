// Recording to WAV: blocks of float samples from the audio graph turned into
// 16-bit PCM, and one mono WAV file with the 44-byte header. Pure functions.

// Clamps to -1..1 (NaN as 0); negative values × 32768, positive × 32767.
export function floatTo16(block) {
  const out = new Int16Array(block.length)
  for (let i = 0; i < block.length; i++) {
    let v = block[i]
    if (Number.isNaN(v)) v = 0 // a broken sample is silence, never a full-scale click
    else if (v > 1) v = 1
    else if (v < -1) v = -1
    out[i] = v < 0 ? Math.round(v * 32768) : Math.round(v * 32767)
  }
  return out
}

// One 16-bit PCM mono WAV file holding the blocks in order.
export function encodeWav(blocks, sampleRate) {
  const samples = blocks.reduce((n, b) => n + b.length, 0)
  const dataBytes = samples * 2
  const buf = new ArrayBuffer(44 + dataBytes)
  const v = new DataView(buf)
  const ascii = (at, s) => {
    for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i))
  }
  ascii(0, 'RIFF')
  v.setUint32(4, 36 + dataBytes, true)
  ascii(8, 'WAVE')
  ascii(12, 'fmt ')
  v.setUint32(16, 16, true)
  v.setUint16(20, 1, true)
  v.setUint16(22, 1, true)
  v.setUint32(24, sampleRate, true)
  v.setUint32(28, sampleRate * 2, true)
  v.setUint16(32, 2, true)
  v.setUint16(34, 16, true)
  ascii(36, 'data')
  v.setUint32(40, dataBytes, true)
  let at = 44
  for (const b of blocks)
    for (let i = 0; i < b.length; i++, at += 2) v.setInt16(at, b[i], true)
  return new Uint8Array(buf)
}

export function bytesToBase64(bytes) {
  let s = ''
  const CHUNK = 0x8000
  for (let i = 0; i < bytes.length; i += CHUNK) s += String.fromCharCode(...bytes.subarray(i, i + CHUNK))
  return btoa(s)
}
