// @vitest-environment jsdom
// The document list around an import: "importing" shows only once the
// program says a file was chosen (never while the file dialog is open), and a
// document whose reading stopped short says so, with its pages in words.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dispatchEvent, resetListenersForTesting } from '../../bridge';
import { toast } from '../../components';
import { setLanguage, type Language } from '../../i18n';
import { DocumentsPanel } from './DocumentsPanel';
import type { BaseView } from './knowledgeModel';

const BASE: BaseView = { id: 'kb_default', name: 'Default', description: '', documentCount: 0, chunkCount: 0, isDefault: true };

const CUT_DOCUMENT = {
  id: 'doc_manual', knowledgeBaseId: 'kb_default', title: 'Manual', fileName: 'Manual.pdf', filePath: '/k/Manual.pdf',
  sourceUrl: '', fileType: 'pdf', status: 'ready', error: '', chunkCount: 40, retrievalEnabled: true,
  createdAt: 1, updatedAt: 2, cut: { reason: 'pages', pagesRead: 5000, pageCount: 5001 },
};

type Answer = { resolve: (value: unknown) => void };

/** The program as the panel talks to it: the list answers `listed`; each import waits for the test. */
function fakeProgram() {
  const program = { listed: [] as unknown[], imports: [] as Answer[] };
  (window as unknown as { webkit?: unknown }).webkit = {
    messageHandlers: {
      veltrin: {
        postMessage: (message: { kind: string; name: string }) => {
          if (message.name === 'list_knowledge_documents') return Promise.resolve(JSON.stringify(program.listed));
          if (message.name === 'import_knowledge_document') {
            return new Promise((resolve) => program.imports.push({ resolve: (value) => resolve(JSON.stringify(value)) }));
          }
          return Promise.reject(`unexpected ${message.name}`);
        },
      },
    },
  };
  return program;
}

/** Lets the answers on their way arrive and the panel draw them. */
async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  resetListenersForTesting();
  delete (window as unknown as { webkit?: unknown }).webkit;
  vi.restoreAllMocks();
  setLanguage('en');
});

const progress = () => root.querySelector('[data-testid=knowledge-import-progress]');
const importButton = () => root.querySelector<HTMLButtonElement>('[data-testid=knowledge-import]')!;

describe('importing a file', () => {
  it('shows "importing" once a file was chosen, and the cut document with its pages', async () => {
    const program = fakeProgram();
    const shown = vi.spyOn(toast, 'show');
    render(<DocumentsPanel base={BASE} onChanged={() => undefined} />, root);
    await settle();

    act(() => importButton().click());
    await settle();
    expect(program.imports).toHaveLength(1);
    expect(progress()).toBeNull();  // the dialog is still open
    expect(importButton().disabled).toBe(true);

    act(() => dispatchEvent('knowledge_import_started', { knowledgeBaseId: 'kb_other', fileName: 'Other.pdf' }));
    expect(progress()).toBeNull();  // another base's import
    act(() => dispatchEvent('knowledge_import_started', { knowledgeBaseId: 'kb_default', fileName: 'Manual.pdf' }));
    expect(progress()).not.toBeNull();

    program.listed = [CUT_DOCUMENT];
    program.imports[0]!.resolve(CUT_DOCUMENT);
    await vi.waitFor(() => expect(root.querySelector('[data-testid=knowledge-document-cut]')).not.toBeNull());
    expect(progress()).toBeNull();
    expect(shown).toHaveBeenCalledWith('“Manual” was imported, but only 5,000 of its 5,001 pages were read: the page limit was reached.', 'info');
    expect(root.querySelector('[data-testid=knowledge-document-cut]')?.textContent).toBe('cut');
    expect(root.querySelector('[data-testid=knowledge-document-cut-note]')?.textContent).toBe('Read 5,000 of 5,001 pages: the page limit was reached.');
  });

  it('closing the dialog never shows "importing"', async () => {
    const program = fakeProgram();
    render(<DocumentsPanel base={BASE} onChanged={() => undefined} />, root);
    await settle();
    act(() => importButton().click());
    await settle();
    program.imports[0]!.resolve(null);
    await settle();
    expect(progress()).toBeNull();
    expect(importButton().disabled).toBe(false);
  });
});

describe('a document read short of its end', () => {
  it.each<[Language, string, string]>([
    ['en', 'Read 5,000 of 5,001 pages: the page limit was reached.', 'Read 2 of 3 pages: the time limit was reached.'],
    ['zh', '已读取 5,001 页中的 5,000 页：已达到页数上限。', '已读取 3 页中的 2 页：已达到时间上限。'],
  ])('says where it stopped in %s', async (language, pages, time) => {
    setLanguage(language);
    const program = fakeProgram();
    program.listed = [
      CUT_DOCUMENT,
      { ...CUT_DOCUMENT, id: 'doc_slow', title: 'Slow', cut: { reason: 'time', pagesRead: 2, pageCount: 3 } },
      { ...CUT_DOCUMENT, id: 'doc_whole', title: 'Whole', cut: null },
    ];
    render(<DocumentsPanel base={BASE} onChanged={() => undefined} />, root);
    const notes = () => [...root.querySelectorAll('[data-testid=knowledge-document-cut-note]')].map((note) => note.textContent);
    await vi.waitFor(() => expect(notes()).toEqual([pages, time]));
    expect(root.querySelector('[data-document-id=doc_whole] [data-testid=knowledge-document-cut]')).toBeNull();
  });
});
