import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { readManifest } from './manifest';

const publicDir = fileURLToPath(new URL('../../../public/', import.meta.url));
const manifestText = readFileSync(`${publicDir}bolli/poses/manifest.json`, 'utf8');

const EXPECTED = [
  ['idle', '1.0', '0.0', '0.0', '0.0'],
  ['idle-in', '1.018', '0.0', '0.0', '-4'],
  ['wave', '1.02', '-7', '8', '-10'],
  ['wave-up', '1.03', '-11', '12', '-16'],
  ['think', '1.01', '5', '-6', '-2'],
  ['speak-a', '1.012', '0.0', '0.0', '-3'],
  ['speak-b', '1.018', '0.0', '0.0', '-5'],
  ['tool', '1.008', '-4', '5', '-1'],
  ['error', '0.992', '-3', '-4', '2'],
] as const;

/** Width and height from a PNG's IHDR chunk, or null for anything that is not a PNG. */
function pngSize(bytes: Buffer): { width: number; height: number } | null {
  const signature = '89504e470d0a1a0a';
  if (bytes.subarray(0, 8).toString('hex') !== signature || bytes.subarray(12, 16).toString('ascii') !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

describe('the shipped pose manifest', () => {
  const parsed = JSON.parse(manifestText) as Record<string, unknown>;

  it('has its keys in the fixed order and the fixed values', () => {
    expect(Object.keys(parsed)).toEqual(['canvas', 'footYRatio', 'poses']);
    expect(parsed.canvas).toBe(760);
    expect(parsed.footYRatio).toBe(0.92);
    const poses = parsed.poses as Array<Record<string, unknown>>;
    expect(poses.map((pose) => Object.keys(pose))).toEqual(EXPECTED.map(() => ['name', 'src', 'scale', 'angle', 'dx', 'dy']));
    expect(poses).toEqual(
      EXPECTED.map(([name, scale, angle, dx, dy]) => ({
        name,
        src: `/bolli/poses/${name}.png`,
        scale: Number(scale),
        angle: Number(angle),
        dx: Number(dx),
        dy: Number(dy),
      })),
    );
  });

  it('writes every number as the table does (1.0 and 0.0 with a point, whole offsets without)', () => {
    const written = [...manifestText.matchAll(/"(scale|angle|dx|dy)": (-?[0-9.]+)/g)].map((m) => m[2]);
    expect(written).toEqual(EXPECTED.flatMap(([, scale, angle, dx, dy]) => [scale, angle, dx, dy]));
  });

  it('names images that exist as 760 by 760 PNGs, like the other fixed images', () => {
    for (const [name] of EXPECTED) {
      expect(pngSize(readFileSync(`${publicDir}bolli/poses/${name}.png`)), name).toEqual({ width: 760, height: 760 });
    }
    expect(pngSize(readFileSync(`${publicDir}bolli-character.png`))).not.toBeNull();
    expect(pngSize(readFileSync(`${publicDir}app-icon.png`))).not.toBeNull();
  });

  it('is accepted by the page reader', () => {
    const result = readManifest(parsed);
    expect('manifest' in result && result.manifest.poses.map((p) => p.name)).toEqual(EXPECTED.map(([name]) => name));
  });
});

describe('manifest reader', () => {
  const pose = { name: 'idle', src: '/bolli/poses/idle.png', scale: 1, angle: 0, dx: 0, dy: 0 };
  const good = { canvas: 760, footYRatio: 0.92, poses: [pose] };

  it.each([
    ['not an object', 'x', 'not an object'],
    ['no canvas', { ...good, canvas: undefined }, 'canvas'],
    ['a foot line below the canvas', { ...good, footYRatio: 1.2 }, 'footYRatio'],
    ['no poses', { ...good, poses: [] }, 'poses'],
    ['a pose without a name', { ...good, poses: [{ ...pose, name: '' }] }, 'no name'],
    ['a relative image path', { ...good, poses: [{ ...pose, src: 'idle.png' }] }, 'src'],
    ['an offset given as text', { ...good, poses: [{ ...pose, dy: '-4' }] }, 'dy'],
    ['a zero scale', { ...good, poses: [{ ...pose, scale: 0 }] }, 'scale'],
    ['a pose twice', { ...good, poses: [pose, pose] }, 'twice'],
  ])('rejects %s', (_what, value, message) => {
    const result = readManifest(value);
    expect('error' in result && result.error).toContain(message);
  });
});
