import { describe, expect, it } from 'vitest'
import { bytesToBase64, encodeWav, floatTo16 } from './wav.js'

describe('recording to WAV', () => {
  it('clamps and scales each side to its own full scale', () => {
    expect([...floatTo16(Float32Array.from([-2, -1, -0.5, 0, 0.5, 1, 3, NaN]))]).toEqual([
      -32768, -32768, -16384, 0, 16384, 32767, 32767, 0,
    ])
  })

  it('writes the 44-byte header and the blocks in order, little-endian', () => {
    const bytes = encodeWav([Int16Array.from([1, -2]), Int16Array.from([0x1234])], 22050)
    const head = [
      0x52, 0x49, 0x46, 0x46, 42, 0, 0, 0, // "RIFF", 36 + 6
      0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, // "WAVE" "fmt "
      16, 0, 0, 0, 1, 0, 1, 0, // chunk 16, PCM, mono
      0x22, 0x56, 0, 0, 0x44, 0xac, 0, 0, // 22050, 44100 bytes/s
      2, 0, 16, 0, // block align, bits
      0x64, 0x61, 0x74, 0x61, 6, 0, 0, 0, // "data", 6 bytes
      1, 0, 0xfe, 0xff, 0x34, 0x12,
    ]
    expect([...bytes]).toEqual(head)
    expect(bytesToBase64(Uint8Array.from([0x52, 0x49, 0x46, 0x46]))).toBe('UklGRg==')
  })

  it('base64 of a long recording is not cut at the chunk size', () => {
    const bytes = new Uint8Array(0x8000 * 2 + 3).fill(0xff)
    expect(atob(bytesToBase64(bytes)).length).toBe(bytes.length)
  })
})
