// The composer's drafts of one session: picking files (the program copies
// them and stores a draft each), removing one, and forgetting them once a
// message has taken them along.

import { useCallback, useRef, useState } from 'preact/hooks';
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

export function useDraftAttachments(sessionId: string): DraftAttachments {
  const [drafts, setDrafts] = useState<DraftView[]>([]);
  const [picking, setPicking] = useState(false);
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  // A pick that answers after the composer moved to another session is dropped.
  const session = useRef(sessionId);
  session.current = sessionId;

  const pick = useCallback(async () => {
    const asked = sessionId;
    setPicking(true);
    try {
      const picked = readDrafts(await invoke<unknown>('select_message_attachments', { sessionId: asked }));
      if (session.current === asked) setDrafts((shown) => appendDrafts(shown, picked));
    } finally {
      setPicking(false);
    }
  }, [sessionId]);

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
  }, []);

  const clear = useCallback(() => setDrafts([]), []);
  const restore = useCallback((back: DraftView[]) => setDrafts((shown) => appendDrafts(back, shown)), []);
  return { drafts, picking, removing, pick, remove, clear, restore };
}
