// The notice the frame shows when the program says it loaded the page again
// after its web process ended: the words for each reason, in both languages.

import { afterEach, describe, expect, it } from 'vitest';
import { dispatchEvent, resetListenersForTesting } from '../bridge';
import { toast } from '../components/Toast';
import { setLanguage } from '../i18n';
import { PAGE_RECOVERED_EVENT, installReloadedNotice } from './pageReloaded';

afterEach(() => {
  resetListenersForTesting();
  for (const entry of toast.current()) toast.dismiss(entry.id);
  setLanguage('en');
});

describe('the page loaded again after its web process ended', () => {
  it.each([
    { payload: { reason: 'crashed' }, language: 'en' as const, says: /stopped unexpectedly and was loaded again.*drafts included/ },
    { payload: { reason: 'memory' }, language: 'en' as const, says: /too much memory and was loaded again/ },
    { payload: null, language: 'en' as const, says: /stopped unexpectedly/ },
    { payload: { reason: 'crashed' }, language: 'zh' as const, says: /意外停止，已重新加载/ },
  ])('says so for $payload in $language', ({ payload, language, says }) => {
    setLanguage(language);
    installReloadedNotice();
    expect(toast.current()).toHaveLength(0);
    dispatchEvent(PAGE_RECOVERED_EVENT, payload);
    expect(toast.current().map((entry) => entry.text)).toEqual([expect.stringMatching(says)]);
  });
});
