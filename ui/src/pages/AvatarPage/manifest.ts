// The mascot's pose manifest (/bolli/poses/manifest.json): the square canvas the
// poses were drawn on, the line the figure stands on, and per pose its image and
// how to place it (scale, rotation in degrees, offsets in canvas pixels).

export interface Pose {
  name: string;
  src: string;
  scale: number;
  angle: number;
  dx: number;
  dy: number;
}

export interface PoseManifest {
  canvas: number;
  footYRatio: number;
  poses: Pose[];
}

export const MANIFEST_URL = '/bolli/poses/manifest.json';

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function readPose(value: unknown, index: number): Pose | string {
  if (!value || typeof value !== 'object') return `pose ${index} is not an object`;
  const pose = value as Record<string, unknown>;
  if (typeof pose.name !== 'string' || pose.name === '') return `pose ${index} has no name`;
  if (typeof pose.src !== 'string' || !pose.src.startsWith('/')) return `pose "${pose.name}" has no absolute src`;
  for (const key of ['scale', 'angle', 'dx', 'dy'] as const) {
    if (!finite(pose[key])) return `pose "${pose.name}" has no number ${key}`;
  }
  if ((pose.scale as number) <= 0) return `pose "${pose.name}" has a scale of ${pose.scale}`;
  return { name: pose.name, src: pose.src, scale: pose.scale as number, angle: pose.angle as number, dx: pose.dx as number, dy: pose.dy as number };
}

/** Checks a parsed manifest; returns it typed, or the first thing wrong with it. */
export function readManifest(value: unknown): { manifest: PoseManifest } | { error: string } {
  if (!value || typeof value !== 'object') return { error: 'the manifest is not an object' };
  const raw = value as Record<string, unknown>;
  if (!finite(raw.canvas) || raw.canvas <= 0) return { error: 'canvas must be a positive number' };
  if (!finite(raw.footYRatio) || raw.footYRatio <= 0 || raw.footYRatio > 1) return { error: 'footYRatio must lie in (0, 1]' };
  if (!Array.isArray(raw.poses) || raw.poses.length === 0) return { error: 'poses must be a non-empty array' };
  const poses: Pose[] = [];
  const seen = new Set<string>();
  for (const [index, entry] of raw.poses.entries()) {
    const pose = readPose(entry, index);
    if (typeof pose === 'string') return { error: pose };
    if (seen.has(pose.name)) return { error: `pose "${pose.name}" appears twice` };
    seen.add(pose.name);
    poses.push(pose);
  }
  return { manifest: { canvas: raw.canvas, footYRatio: raw.footYRatio, poses } };
}

/**
 * Where a pose's image goes on a stage of any size: offsets as fractions of the
 * canvas (so they scale with the stage) and rotation and scaling about the point
 * where the figure stands.
 */
export function poseStyle(pose: Pose, manifest: PoseManifest): { transform: string; transformOrigin: string } {
  const x = (pose.dx / manifest.canvas) * 100;
  const y = (pose.dy / manifest.canvas) * 100;
  return {
    transform: `translate(${x}%, ${y}%) rotate(${pose.angle}deg) scale(${pose.scale})`,
    transformOrigin: `50% ${manifest.footYRatio * 100}%`,
  };
}
