// Draws Bolli, the Veltrin mascot, and the application icon as SVG.
// Run: node art/generate.mjs   (writes art/*.svg; art/render.sh turns them into
// the PNGs under public/). The poses share one set of parts so they stay alike;
// every pose sits on a 760-pixel canvas with its feet on the line y = 699
// (footYRatio 0.92 of the pose manifest).

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

const C = {
  body: '#4cc6b8',
  bodyShade: '#36a89c',
  outline: '#1d4f57',
  belly: '#dff7f1',
  leaf: '#7fd48c',
  leafShade: '#5cb86d',
  eye: '#1d2a44',
  cheek: '#ff7f9a',
  mouth: '#7a2035',
  tongue: '#ff7d93',
  steel: '#9aa6b8',
  steelDark: '#5d6b80',
  alert: '#e5484d',
  sweat: '#8fd3ff',
  think: '#ffffff',
};

const OUT = 7; // outline width

const CX = 380;
const FOOT = 699;

// ---- parts -----------------------------------------------------------------

function defs() {
  return `<defs>
  <clipPath id="body-clip"><ellipse cx="${CX}" cy="455" rx="190" ry="215"/></clipPath>
  <radialGradient id="body-light" cx="0.35" cy="0.3" r="0.75">
    <stop offset="0" stop-color="#ffffff" stop-opacity="0.35"/>
    <stop offset="0.55" stop-color="#ffffff" stop-opacity="0"/>
  </radialGradient>
</defs>`;
}

function feet() {
  return [CX - 68, CX + 68]
    .map((x) => `<ellipse cx="${x}" cy="${FOOT - 22}" rx="54" ry="22" fill="${C.bodyShade}" stroke="${C.outline}" stroke-width="${OUT}"/>`)
    .join('\n');
}

function body() {
  return `<ellipse cx="${CX}" cy="455" rx="190" ry="215" fill="${C.body}" stroke="${C.outline}" stroke-width="${OUT}"/>
<g clip-path="url(#body-clip)">
  <ellipse cx="${CX + 150}" cy="520" rx="120" ry="230" fill="${C.bodyShade}" opacity="0.55"/>
  <ellipse cx="${CX}" cy="604" rx="122" ry="84" fill="${C.belly}"/>
  <ellipse cx="${CX}" cy="455" rx="190" ry="215" fill="url(#body-light)"/>
</g>
<ellipse cx="${CX}" cy="455" rx="190" ry="215" fill="none" stroke="${C.outline}" stroke-width="${OUT}"/>`;
}

function sprout({ droop = false } = {}) {
  const stem = droop ? `M${CX} 244 Q${CX - 4} 214 ${CX - 30} 200` : `M${CX} 244 Q${CX - 8} 210 ${CX + 4} 178`;
  const tip = droop ? { x: CX - 30, y: 200 } : { x: CX + 4, y: 178 };
  const leafL = droop
    ? `M${tip.x} ${tip.y} Q${tip.x - 60} ${tip.y - 6} ${tip.x - 78} ${tip.y + 40} Q${tip.x - 30} ${tip.y + 44} ${tip.x} ${tip.y}Z`
    : `M${tip.x} ${tip.y} Q${tip.x - 70} ${tip.y - 40} ${tip.x - 92} ${tip.y - 4} Q${tip.x - 50} ${tip.y + 30} ${tip.x} ${tip.y}Z`;
  const leafR = droop
    ? `M${tip.x} ${tip.y} Q${tip.x + 30} ${tip.y - 30} ${tip.x + 70} ${tip.y - 6} Q${tip.x + 40} ${tip.y + 24} ${tip.x} ${tip.y}Z`
    : `M${tip.x} ${tip.y} Q${tip.x + 50} ${tip.y - 70} ${tip.x + 100} ${tip.y - 46} Q${tip.x + 70} ${tip.y + 6} ${tip.x} ${tip.y}Z`;
  return `<path d="${stem}" fill="none" stroke="${C.outline}" stroke-width="16" stroke-linecap="round"/>
<path d="${stem}" fill="none" stroke="${C.leafShade}" stroke-width="6" stroke-linecap="round"/>
<path d="${leafL}" fill="${C.leafShade}" stroke="${C.outline}" stroke-width="${OUT}" stroke-linejoin="round"/>
<path d="${leafR}" fill="${C.leaf}" stroke="${C.outline}" stroke-width="${OUT}" stroke-linejoin="round"/>`;
}

/** An arm from the shoulder to the hand along a quadratic curve, with a round hand. */
function arm(shoulder, control, hand) {
  const d = `M${shoulder[0]} ${shoulder[1]} Q${control[0]} ${control[1]} ${hand[0]} ${hand[1]}`;
  return `<path d="${d}" fill="none" stroke="${C.outline}" stroke-width="${40 + 2 * OUT}" stroke-linecap="round"/>
<path d="${d}" fill="none" stroke="${C.body}" stroke-width="40" stroke-linecap="round"/>
<circle cx="${hand[0]}" cy="${hand[1]}" r="27" fill="${C.body}" stroke="${C.outline}" stroke-width="${OUT}"/>`;
}

const EYE_L = [CX - 64, 420];
const EYE_R = [CX + 64, 420];

function eyesOpen({ dx = 0, dy = 0, ry = 34 } = {}) {
  return [EYE_L, EYE_R]
    .map(([x, y]) => `<ellipse cx="${x + dx}" cy="${y + dy}" rx="25" ry="${ry}" fill="${C.eye}"/>
<circle cx="${x + dx + 8}" cy="${y + dy - ry / 2.6}" r="9" fill="#fff"/>
<circle cx="${x + dx - 8}" cy="${y + dy + ry / 2.4}" r="4" fill="#fff" opacity="0.8"/>`)
    .join('\n');
}

function eyesHappy() {
  return [EYE_L, EYE_R]
    .map(([x, y]) => `<path d="M${x - 26} ${y + 10} Q${x} ${y - 28} ${x + 26} ${y + 10}" fill="none" stroke="${C.eye}" stroke-width="11" stroke-linecap="round"/>`)
    .join('\n');
}

function eyesCrossed() {
  return [EYE_L, EYE_R]
    .map(([x, y]) => `<path d="M${x - 20} ${y - 20} L${x + 20} ${y + 20} M${x + 20} ${y - 20} L${x - 20} ${y + 20}" stroke="${C.eye}" stroke-width="11" stroke-linecap="round"/>`)
    .join('\n');
}

function brows(kind) {
  if (kind === 'focused')
    return `<path d="M${EYE_L[0] - 28} ${EYE_L[1] - 46} L${EYE_L[0] + 22} ${EYE_L[1] - 34}" stroke="${C.outline}" stroke-width="9" stroke-linecap="round"/>
<path d="M${EYE_R[0] + 28} ${EYE_R[1] - 46} L${EYE_R[0] - 22} ${EYE_R[1] - 34}" stroke="${C.outline}" stroke-width="9" stroke-linecap="round"/>`;
  if (kind === 'raised')
    return `<path d="M${EYE_R[0] - 22} ${EYE_R[1] - 56} Q${EYE_R[0] + 4} ${EYE_R[1] - 74} ${EYE_R[0] + 30} ${EYE_R[1] - 58}" fill="none" stroke="${C.outline}" stroke-width="9" stroke-linecap="round"/>`;
  if (kind === 'worried')
    return `<path d="M${EYE_L[0] - 26} ${EYE_L[1] - 36} L${EYE_L[0] + 22} ${EYE_L[1] - 50}" stroke="${C.outline}" stroke-width="9" stroke-linecap="round"/>
<path d="M${EYE_R[0] + 26} ${EYE_R[1] - 36} L${EYE_R[0] - 22} ${EYE_R[1] - 50}" stroke="${C.outline}" stroke-width="9" stroke-linecap="round"/>`;
  return '';
}

function cheeks(opacity = 0.7) {
  return [CX - 112, CX + 112]
    .map((x) => `<ellipse cx="${x}" cy="478" rx="27" ry="15" fill="${C.cheek}" opacity="${opacity}"/>`)
    .join('\n');
}

const MY = 480; // mouth line

function mouth(kind) {
  switch (kind) {
    case 'smile':
      return `<path d="M${CX - 30} ${MY} Q${CX} ${MY + 30} ${CX + 30} ${MY}" fill="none" stroke="${C.mouth}" stroke-width="9" stroke-linecap="round"/>`;
    case 'grin':
      return `<path d="M${CX - 38} ${MY - 4} Q${CX} ${MY + 4} ${CX + 38} ${MY - 4} Q${CX + 30} ${MY + 44} ${CX} ${MY + 44} Q${CX - 30} ${MY + 44} ${CX - 38} ${MY - 4}Z" fill="${C.mouth}" stroke="${C.mouth}" stroke-width="5" stroke-linejoin="round"/>
<path d="M${CX - 20} ${MY + 34} Q${CX} ${MY + 18} ${CX + 20} ${MY + 34} Q${CX} ${MY + 44} ${CX - 20} ${MY + 34}Z" fill="${C.tongue}"/>`;
    case 'small-o':
      return `<ellipse cx="${CX}" cy="${MY + 10}" rx="15" ry="13" fill="${C.mouth}"/>`;
    case 'big-o':
      return `<ellipse cx="${CX}" cy="${MY + 16}" rx="26" ry="30" fill="${C.mouth}"/>
<ellipse cx="${CX}" cy="${MY + 32}" rx="16" ry="10" fill="${C.tongue}"/>`;
    case 'line':
      return `<path d="M${CX - 22} ${MY + 8} L${CX + 22} ${MY + 4}" stroke="${C.mouth}" stroke-width="9" stroke-linecap="round"/>`;
    case 'hmm':
      return `<path d="M${CX - 24} ${MY + 10} Q${CX - 8} ${MY + 2} ${CX + 4} ${MY + 10} T${CX + 28} ${MY + 6}" fill="none" stroke="${C.mouth}" stroke-width="8" stroke-linecap="round"/>`;
    case 'frown':
      return `<path d="M${CX - 32} ${MY + 20} Q${CX - 16} ${MY + 2} ${CX} ${MY + 14} Q${CX + 16} ${MY + 26} ${CX + 32} ${MY + 8}" fill="none" stroke="${C.mouth}" stroke-width="9" stroke-linecap="round"/>`;
    default:
      throw new Error(`unknown mouth ${kind}`);
  }
}

function thoughtBubbles() {
  return `<circle cx="585" cy="300" r="13" fill="${C.think}" stroke="${C.outline}" stroke-width="5"/>
<circle cx="622" cy="250" r="20" fill="${C.think}" stroke="${C.outline}" stroke-width="5"/>
<ellipse cx="672" cy="180" rx="50" ry="38" fill="${C.think}" stroke="${C.outline}" stroke-width="5"/>
<circle cx="650" cy="180" r="6" fill="${C.outline}"/><circle cx="672" cy="180" r="6" fill="${C.outline}"/><circle cx="694" cy="180" r="6" fill="${C.outline}"/>`;
}

function motionLines(x, y) {
  return `<g stroke="${C.outline}" stroke-width="7" stroke-linecap="round" opacity="0.7">
  <path d="M${x + 40} ${y - 38} q14 -8 26 -24"/>
  <path d="M${x + 50} ${y - 4} q18 -2 32 -12"/>
  <path d="M${x + 40} ${y + 30} q16 4 30 0"/>
</g>`;
}

function sparkle(x, y, r) {
  return `<path d="M${x} ${y - r} Q${x + r * 0.18} ${y - r * 0.18} ${x + r} ${y} Q${x + r * 0.18} ${y + r * 0.18} ${x} ${y + r} Q${x - r * 0.18} ${y + r * 0.18} ${x - r} ${y} Q${x - r * 0.18} ${y - r * 0.18} ${x} ${y - r}Z" fill="#ffd45c" stroke="${C.outline}" stroke-width="4" stroke-linejoin="round"/>`;
}

function wrench(x, y) {
  // Held upright in the hand at (x, y), head above.
  return `<g transform="rotate(18 ${x} ${y})">
  <rect x="${x - 13}" y="${y - 150}" width="26" height="170" rx="13" fill="${C.steel}" stroke="${C.outline}" stroke-width="6"/>
  <path d="M${x - 40} ${y - 190} a44 44 0 1 0 80 0 l-18 0 l0 34 l-44 0 l0 -34 Z" fill="${C.steel}" stroke="${C.outline}" stroke-width="6" stroke-linejoin="round"/>
  <rect x="${x - 4}" y="${y - 130}" width="8" height="110" rx="4" fill="${C.steelDark}" opacity="0.5"/>
</g>`;
}

function sweatDrop(x, y) {
  return `<path d="M${x} ${y} q-20 30 0 42 q20 -12 0 -42Z" fill="${C.sweat}" stroke="${C.outline}" stroke-width="5" stroke-linejoin="round"/>`;
}

function alertBadge(x, y) {
  return `<circle cx="${x}" cy="${y}" r="38" fill="${C.alert}" stroke="${C.outline}" stroke-width="6"/>
<rect x="${x - 6}" y="${y - 24}" width="12" height="30" rx="6" fill="#fff"/>
<circle cx="${x}" cy="${y + 17}" r="7" fill="#fff"/>`;
}

// ---- arms per pose ----------------------------------------------------------

const SHOULDER_L = [CX - 168, 455];
const SHOULDER_R = [CX + 168, 455];

const ARMS = {
  down: {
    left: () => arm(SHOULDER_L, [CX - 205, 510], [CX - 204, 552]),
    right: () => arm(SHOULDER_R, [CX + 205, 510], [CX + 204, 552]),
  },
  breathe: {
    left: () => arm(SHOULDER_L, [CX - 218, 500], [CX - 222, 536]),
    right: () => arm(SHOULDER_R, [CX + 218, 500], [CX + 222, 536]),
  },
  wave: () => arm([CX + 165, 430], [CX + 250, 430], [CX + 262, 318]),
  waveUp: () => arm([CX + 160, 410], [CX + 232, 360], [CX + 236, 222]),
  chin: () => arm([CX - 150, 520], [CX - 120, 610], [CX - 38, 548]),
  tool: () => arm([CX + 165, 470], [CX + 250, 540], [CX + 236, 452]),
  shock: {
    left: () => arm([CX - 165, 440], [CX - 240, 430], [CX - 236, 360]),
    right: () => arm([CX + 165, 440], [CX + 240, 430], [CX + 236, 360]),
  },
};

// ---- poses -----------------------------------------------------------------

/** Builds one figure: what goes behind the body, the face, and what goes in front. */
function figure({ behind = [], face, front = [], droop = false }) {
  return [feet(), ...behind, body(), sprout({ droop }), ...face, ...front].join('\n');
}

const POSES = {
  idle: () => figure({ behind: [ARMS.down.left(), ARMS.down.right()], face: [eyesOpen(), cheeks(), mouth('smile')] }),
  'idle-in': () => figure({ behind: [ARMS.breathe.left(), ARMS.breathe.right()], face: [eyesOpen({ dy: -3, ry: 35 }), cheeks(0.75), mouth('smile')] }),
  wave: () =>
    figure({
      behind: [ARMS.down.left(), ARMS.wave()],
      face: [eyesOpen(), cheeks(0.65), mouth('grin')],
      front: [motionLines(CX + 262, 318)],
    }),
  'wave-up': () =>
    figure({
      behind: [ARMS.down.left(), ARMS.waveUp()],
      face: [eyesHappy(), cheeks(0.7), mouth('grin')],
      front: [motionLines(CX + 236, 222), sparkle(CX + 150, 190, 22)],
    }),
  think: () =>
    figure({
      behind: [ARMS.down.right()],
      face: [eyesOpen({ dx: 10, dy: -10, ry: 30 }), brows('raised'), cheeks(0.4), mouth('hmm')],
      front: [ARMS.chin(), thoughtBubbles()],
    }),
  'speak-a': () => figure({ behind: [ARMS.down.left(), ARMS.down.right()], face: [eyesOpen(), cheeks(), mouth('small-o')] }),
  'speak-b': () => figure({ behind: [ARMS.breathe.left(), ARMS.breathe.right()], face: [eyesOpen({ ry: 32 }), cheeks(0.6), mouth('big-o')] }),
  tool: () =>
    figure({
      behind: [ARMS.down.left(), wrench(CX + 236, 452), ARMS.tool()],
      face: [eyesOpen({ dx: 6, ry: 26 }), brows('focused'), cheeks(0.45), mouth('line')],
      front: [sparkle(CX + 290, 230, 16)],
    }),
  error: () =>
    figure({
      behind: [ARMS.shock.left(), ARMS.shock.right()],
      face: [eyesCrossed(), brows('worried'), cheeks(0.3), mouth('frown')],
      front: [sweatDrop(CX + 150, 330), alertBadge(CX + 200, 180)],
      droop: true,
    }),
};

function svg(size, content, viewBox = `0 0 ${size} ${size}`) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="${viewBox}">
${defs()}
${content}
</svg>
`;
}

function appIcon() {
  // The face of Bolli on a rounded tile; drawn on the 760 canvas and framed.
  const tile = `<defs>
  <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#2f64d1"/>
    <stop offset="1" stop-color="#1c3f8f"/>
  </linearGradient>
</defs>
<rect x="40" y="40" width="680" height="680" rx="150" fill="url(#tile)"/>
<ellipse cx="380" cy="700" rx="250" ry="40" fill="#000" opacity="0.18"/>`;
  const face = [body(), sprout(), eyesOpen(), cheeks(0.6), mouth('smile')].join('\n');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 760 760">
${defs()}
${tile}
<g transform="translate(380 400) scale(1.12) translate(-380 -440)">
${face}
</g>
</svg>
`;
}

for (const [name, draw] of Object.entries(POSES)) {
  writeFileSync(join(here, 'poses', `${name}.svg`), svg(760, draw()));
}
writeFileSync(join(here, 'bolli-character.svg'), svg(760, POSES.wave()));
writeFileSync(join(here, 'app-icon.svg'), appIcon());
console.log('wrote', Object.keys(POSES).length, 'poses, the character and the icon');
