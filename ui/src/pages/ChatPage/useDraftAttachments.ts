// The composer's drafts of one session: picking files (the program copies
// them and stores a draft each), removing one, and forgetting them once a
// message has taken them along. The list outlives the composer for the rest
// of the run (another page, another conversation), as the typed text does.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { appendDrafts, readDrafts, type DraftView } from './draftAttachments';

export interface DraftAttachments {
  drafts: DraftView[];
  /** A pick is on its way (the file dialog is open). */
  picking: boolean;
  /** Ids of drafts being removed. */
  removing: ReadonlySet<string>;
  /** Opens the file dialog; rejects with the program's error text. */
  pick: () => Promise<void>;
  /** Removes one draft and its stored file; rejects with the error text. */
  remove: (id: string) => Promise<void>;
  /** Forgets every draft (a send took them). */
  clear: () => void;
  /** Shows drafts again in front of any picked since (a send that took them failed). */
  restore: (drafts: DraftView[]) => void;
}

const picked = new Map<string, DraftView[]>();

/** A deleted conversation: the program removed its drafts with it. */
export function forgetDraftAttachments(sessionId: string): void {
  picked.delete(sessionId);
}

export function useDraftAttachments(sessionId: string): DraftAttachments {
  const [drafts, setShown] = useState<DraftView[]>(() => picked.get(sessionId) ?? []);
  const [picking, setPicking] = useState(false);
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  // Changes go to the kept list first, so one that lands after the composer
  // closed (a pick answered late) is there when it opens again.
  const setDrafts = useCallback(
    (change: (shown: DraftView[]) => DraftView[]) => {
      const next = change(picked.get(sessionId) ?? []);
      if (next.length === 0) picked.delete(sessionId);
      else picked.set(sessionId, next);
      if (mounted.current) setShown(next);
    },
    [sessionId],
  );

  const pick = useCallback(async () => {
    const asked = sessionId;
    setPicking(true);
    try {
      const added = readDrafts(await invoke<unknown>('select_message_attachments', { sessionId: asked }));
      setDrafts((shown) => appendDrafts(shown, added));
    } finally {
      setPicking(false);
    }
  }, [sessionId, setDrafts]);

  const remove = useCallback(async (id: string) => {
    setRemoving((ids) => new Set(ids).add(id));
    try {
      await invoke('delete_message_attachment', { attachmentId: id });
      setDrafts((shown) => shown.filter((draft) => draft.id !== id));
    } finally {
      setRemoving((ids) => {
        const left = new Set(ids);
        left.delete(id);
        return left;
      });
    }
  }, [setDrafts]);

  const clear = useCallback(() => setDrafts(() => []), [setDrafts]);
  const restore = useCallback((back: DraftView[]) => setDrafts((shown) => appendDrafts(back, shown)), [setDrafts]);
  return { drafts, picking, removing, pick, remove, clear, restore };
}
