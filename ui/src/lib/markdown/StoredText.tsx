// A long stored message on the page: folded to its beginning when it opens,
// and drawn whole in steps of one frame each when the user asks for it, so
// neither opening a conversation nor unfolding waits on the message's size.
// Copying the message goes on taking its stored text, not what is drawn.

import { Component, type JSX } from 'preact';
import { useEffect, useMemo, useReducer, useState } from 'preact/hooks';
import { Button } from '../../components/Button';
import { getLanguage, t } from '../../i18n';
import { breakableHtml, renderMarkdownBlocks } from './render';
import { FOLD_LIMIT, SteppedText, foldedBeginning } from './stored';
import './markdown.css';

/** Time a frame may spend drawing further into an unfolded message. */
export const STEP_BUDGET_MS = 8;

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

function count(value: number): string {
  return value.toLocaleString(getLanguage() === 'zh' ? 'zh-CN' : 'en');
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
 * A message too long to draw in one frame: its beginning with a bar saying
 * how much is shown and offering the rest; unfolded, drawn a frame's worth
 * at a time until whole, and folded again on request.
 */
export function StoredText({ source, markdown, class: className, onClick, ...rest }: StoredTextProps): JSX.Element {
  const [whole, setWhole] = useState<SteppedText | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const beginning = useMemo(() => foldedBeginning(source), [source]);
  const folded = useMemo(
    () => (markdown ? renderMarkdownBlocks(beginning) : [`<div class="md-stored-plain">${breakableHtml(beginning)}</div>`]),
    [beginning, markdown],
  );
  const drawing = whole !== null && whole.source === source ? whole : null;

  useEffect(() => {
    if (drawing === null || drawing.done) return;
    let frame = requestAnimationFrame(function more() {
      const started = performance.now();
      while (drawing.step() && performance.now() - started < STEP_BUDGET_MS);
      redraw(undefined);
      if (!drawing.done) frame = requestAnimationFrame(more);
    });
    return () => cancelAnimationFrame(frame);
  }, [drawing]);

  const unfold = () => {
    const stepped = new SteppedText(source, markdown);
    stepped.step();
    setWhole(stepped);
  };
  const blocks = drawing ? drawing.blocks : folded;
  const settled = drawing ? drawing.settled : folded.length;

  return (
    <>
      <div class={className} onClick={onClick} data-testid={rest['data-testid']} data-folded={drawing ? undefined : 'true'}>
        <BlockRuns blocks={blocks} settled={settled} />
      </div>
      <div class="md-fold" data-testid="message-fold">
        <span class="md-fold-note">
          {drawing === null
            ? t('markdown.foldedNote', { shown: count(beginning.length), total: count(source.length) })
            : drawing.done
              ? t('markdown.wholeNote', { total: count(source.length) })
              : t('markdown.drawingNote', { percent: String(Math.floor(drawing.progress * 100)) })}
        </span>
        {drawing === null ? (
          <Button size="small" variant="secondary" onClick={unfold} data-testid="message-unfold">
            {t('markdown.showWhole')}
          </Button>
        ) : (
          <Button size="small" variant="quiet" onClick={() => setWhole(null)} data-testid="message-refold">
            {t('markdown.showLess')}
          </Button>
        )}
      </div>
    </>
  );
}

/** What the user typed, as plain text: whole when short, else folded as above. */
export function TypedText({ text }: { text: string }): JSX.Element {
  if (text.length <= FOLD_LIMIT) return <>{text}</>;
  return <StoredText source={text} markdown={false} class="chat-typed" />;
}
