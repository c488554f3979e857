// A long stored message on the page: drawn in steps that each fit in a
// frame, and folded to its beginning when it is longer still, the rest drawn
// the same way when the user asks for it, so neither opening a conversation
// nor unfolding waits on the message's size. Copying the message goes on
// taking its stored text, not what is drawn.

import { Component, type JSX } from 'preact';
import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { Button } from '../../components/Button';
import { getLanguage, t } from '../../i18n';
import { countCharacters, splitsPair } from '../characters';
import { useStore } from '../store';
import { runInFrames } from './frameSteps';
import { mathStore } from './math';
import { STEPPED_FROM, SteppedText, foldedBeginning } from './stored';
import './markdown.css';

/** Blocks redrawn together: a group whose blocks are all settled is never looked at again. */
const GROUP = 64;

interface RunProps {
  blocks: readonly string[];
  from: number;
  to: number;
  settled: boolean;
}

/** A group of drawn blocks, left alone once every block in it is settled. */
class BlockRun extends Component<RunProps> {
  override shouldComponentUpdate(next: RunProps): boolean {
    const now = this.props;
    return !(now.settled && next.settled && now.from === next.from && now.to === next.to && now.blocks === next.blocks);
  }

  override render(): JSX.Element {
    const { blocks, from, to } = this.props;
    const shown: JSX.Element[] = [];
    for (let index = from; index < to; index++) {
      shown.push(<div key={index} class="md-block" dangerouslySetInnerHTML={{ __html: blocks[index] }} />);
    }
    return <>{shown}</>;
  }
}

/** Drawn blocks in groups; the first `settled` never change. */
export function BlockRuns({ blocks, settled }: { blocks: readonly string[]; settled: number }): JSX.Element {
  const runs: JSX.Element[] = [];
  for (let from = 0; from < blocks.length; from += GROUP) {
    const to = Math.min(from + GROUP, blocks.length);
    runs.push(<BlockRun key={from} blocks={blocks} from={from} to={to} settled={to - from === GROUP && to <= settled} />);
  }
  return <>{runs}</>;
}

function count(value: number | null): string {
  return value === null ? '…' : value.toLocaleString(getLanguage() === 'zh' ? 'zh-CN' : 'en');
}

/** UTF-16 units counted at once, or in one frame step of a longer text (about a millisecond). */
const COUNT_STEP = 512 * 1024;

/**
 * The characters of `source` as the composer counts them (code points), or
 * null while a long text is still being counted a frame step at a time,
 * which starts once `drawn` has been true (the first frames go to drawing
 * what is shown).
 */
export function useCharacterCount(source: string, drawn: boolean): number | null {
  const short = source.length <= COUNT_STEP;
  const atOnce = useMemo(() => (short ? countCharacters(source) : null), [source, short]);
  const [counted, setCounted] = useState<{ source: string; count: number } | null>(null);
  const [start, setStart] = useState(false);
  if (drawn && !start) setStart(true);
  useEffect(() => {
    if (short || !start) return;
    let at = 0;
    let total = 0;
    return runInFrames(() => {
      let end = Math.min(source.length, at + COUNT_STEP);
      if (splitsPair(source, end)) end--;
      total += countCharacters(source, at, end);
      at = end;
      if (at < source.length) return true;
      setCounted({ source, count: total });
      return false;
    });
  }, [source, short, start]);
  return atOnce ?? (counted?.source === source ? counted.count : null);
}

/** Characters of the first step, drawn with the message itself. */
export const FIRST_STEP_CHARS = 1024;
/** Time one step aims at: the next step's size follows what the last one took. */
const STEP_TARGET_MS = 3;
const STEP_CHARS_MIN = 512;
const STEP_CHARS_MAX = 64 * 1024;

/** The size of the next step after one of `chars` characters took `ms`: towards STEP_TARGET_MS, at most twice as large. */
export function nextStepChars(chars: number, ms: number): number {
  const scaled = chars * Math.min(2, STEP_TARGET_MS / Math.max(ms, 0.1));
  return Math.round(Math.min(STEP_CHARS_MAX, Math.max(STEP_CHARS_MIN, scaled)));
}

interface StoredTextProps {
  source: string;
  /** Markdown (a reply) or plain text (what the user typed). */
  markdown: boolean;
  /** Class of the element holding the drawn blocks. */
  class: string;
  onClick?: (event: MouseEvent) => void;
  'data-testid'?: string;
}

/**
 * A stored message too long to draw in one frame: drawn a step at a time
 * (see frameSteps) up to its beginning, with a bar saying how much is shown
 * and offering the rest when there is more; unfolded, drawn on to its end,
 * and folded again on request.
 */
export function StoredText({ source, markdown, class: className, onClick, ...rest }: StoredTextProps): JSX.Element {
  const [open, setOpen] = useState(false);
  // Folding again starts the drawing over: what was drawn past the beginning goes.
  const [generation, setGeneration] = useState(0);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const foldAt = useMemo(() => foldedBeginning(source).length, [source]);
  const stepped = useMemo(() => {
    const created = new SteppedText(source, markdown);
    created.step(FIRST_STEP_CHARS, foldAt);
    return created;
  }, [source, markdown, foldAt, generation]);
  const until = open ? source.length : foldAt;
  const finished = stepped.done || stepped.takenChars >= until;
  const shownChars = useMemo(() => countCharacters(source, 0, foldAt), [source, foldAt]);
  const totalChars = useCharacterCount(source, finished);

  // Formulas drawn as their source before the typesetter arrived are drawn
  // again once it is here; texts without one are left as they are drawn.
  const mathVersion = useStore(mathStore);
  const drawnWithMath = useRef(mathVersion);
  useEffect(() => {
    if (drawnWithMath.current === mathVersion) return;
    drawnWithMath.current = mathVersion;
    if (stepped.showsMathSource) setGeneration((n) => n + 1);
  }, [mathVersion, stepped]);

  useEffect(() => {
    if (stepped.done || stepped.takenChars >= until) return;
    let chars = FIRST_STEP_CHARS;
    return runInFrames(() => {
      const started = performance.now();
      const more = stepped.step(chars, until);
      chars = nextStepChars(chars, performance.now() - started);
      redraw(undefined);
      return more;
    });
  }, [stepped, until]);

  const folds = foldAt < source.length;
  const unfold = () => setOpen(true);
  const refold = () => {
    setOpen(false);
    setGeneration((n) => n + 1);
  };

  return (
    <>
      <div class={className} onClick={onClick} data-testid={rest['data-testid']} data-folded={folds && !open ? 'true' : undefined}
        data-drawn={finished ? (open || !folds ? 'whole' : 'beginning') : undefined}
      >
        <BlockRuns blocks={stepped.blocks} settled={stepped.settled} />
      </div>
      {folds ? (
        <div class="md-fold" data-testid="message-fold">
          <span class="md-fold-note">
            {!open
              ? t('markdown.foldedNote', { shown: count(shownChars), total: count(totalChars) })
              : finished
                ? t(markdown && stepped.plain ? 'markdown.wholePlainNote' : 'markdown.wholeNote', { total: count(totalChars) })
                : t('markdown.drawingNote', { percent: String(Math.floor(stepped.progress * 100)) })}
          </span>
          {!open ? (
            <Button size="small" variant="secondary" onClick={unfold} data-testid="message-unfold">
              {t('markdown.showWhole')}
            </Button>
          ) : (
            <Button size="small" variant="quiet" onClick={refold} data-testid="message-refold">
              {t('markdown.showLess')}
            </Button>
          )}
        </div>
      ) : null}
    </>
  );
}

/** What the user typed, as plain text: at once when short, else in steps and folded as above. */
export function TypedText({ text }: { text: string }): JSX.Element {
  if (text.length <= STEPPED_FROM) return <>{text}</>;
  return <StoredText source={text} markdown={false} class="chat-typed" />;
}
