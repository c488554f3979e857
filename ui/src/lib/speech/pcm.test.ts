import { describe, expect, it } from 'vitest';
import { audioPiece, downsample, toBase64, toPcm16 } from './pcm';

describe('speech input pieces', () => {
  it('scales, clamps and writes little-endian samples', () => {
    const bytes = toPcm16(new Float32Array([0, 1, -1, 2, -0.5]));
    const view = new DataView(bytes.buffer);
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(i * 2, true))).toEqual([0, 32767, -32768, 32767, -16384]);
  });

  it('averages down to 16 kHz and leaves lower rates alone', () => {
    const down = Array.from(downsample(new Float32Array([1, 0, 0.5, 0.25, 0.25, 0.25, 9]), 48000));
    expect(down).toHaveLength(2); // a trailing partial group is dropped
    expect(down[0]).toBeCloseTo(0.5);
    expect(down[1]).toBeCloseTo(0.25);
    const low = new Float32Array([0.1, 0.2]);
    expect(downsample(low, 8000)).toBe(low);
  });

  it('encodes standard Base64 with padding and names the rate it sends', () => {
    expect(toBase64(new Uint8Array([1, 2, 3, 4, 5]))).toBe('AQIDBAU=');
    const piece = audioPiece(new Float32Array(480), 48000);
    expect(piece.sampleRate).toBe(16000);
    expect(atob(piece.pcmBase64).length).toBe(320);
  });
});
