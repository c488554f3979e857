// The composer's rules: what may be sent, and which key sends.

/** What the composer may send: trimmed text, or files alone; never while a reply is being written. */
export function canSend(text: string, draftCount: number, busy: boolean): boolean {
  return !busy && (text.trim() !== '' || draftCount > 0);
}

/** Enter sends; Shift+Enter (or Enter while an input method composes) breaks the line. */
export function isSendKey(event: { key: string; shiftKey: boolean; isComposing?: boolean }): boolean {
  return event.key === 'Enter' && !event.shiftKey && event.isComposing !== true;
}

/** Esc stops the reply being written, unless an input method or a dialog takes it. */
export function isStopKey(event: { key: string; isComposing?: boolean; defaultPrevented?: boolean }): boolean {
  return event.key === 'Escape' && event.isComposing !== true && event.defaultPrevented !== true;
}
