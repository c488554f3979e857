// The active model beside the composer: which provider and model answer, and
// a quick change of the model name. The program keeps one active provider;
// saving changes that provider's model and leaves its key as stored (the
// masked key goes back unchanged). Everything else lives in Settings.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, toast } from '../../components';
import { t } from '../../i18n';
import { asRecords, text, type JsonRecord } from '../../lib/records';
import { ChatIcon } from './ChatIcons';
import { failureText } from './SessionDialogs';

/** Model names worth offering: the active one and those stored on providers with the same address. */
export function modelSuggestions(active: JsonRecord, providers: JsonRecord[]): string[] {
  const base = text(active, 'baseUrl').trim().replace(/\/+$/, '');
  const names = [text(active, 'model'), ...providers.filter((p) => text(p, 'baseUrl').trim().replace(/\/+$/, '') === base).map((p) => text(p, 'model'))];
  return [...new Set(names.map((name) => name.trim()).filter(Boolean))];
}

export function ModelSwitch({ onOpenSettings, disabled }: { onOpenSettings: () => void; disabled: boolean }): JSX.Element | null {
  const [active, setActive] = useState<JsonRecord | null>(null);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  const load = async () => {
    try {
      const [settings, providers] = await Promise.all([invoke<unknown>('get_model_settings'), invoke<unknown>('list_model_providers').catch(() => [])]);
      if (!settings || typeof settings !== 'object') return;
      setActive(settings as JsonRecord);
      setSuggestions(modelSuggestions(settings as JsonRecord, asRecords(providers)));
    } catch {
      setActive(null);
    }
  };

  useEffect(() => {
    void load();
  }, []);

  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      if (box.current && event.target instanceof Node && !box.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);

  if (!active) return null;
  const provider = text(active, 'providerName') || t('chat.modelLegacy');
  const model = text(active, 'model');

  const save = async () => {
    const name = draft.trim();
    if (name === '' || name === model) {
      setOpen(false);
      return;
    }
    setSaving(true);
    try {
      const saved = await invoke<unknown>('save_model_settings', { settings: { ...active, model: name } });
      if (saved && typeof saved === 'object') setActive(saved as JsonRecord);
      setOpen(false);
      toast.show(t('chat.modelSaved', { model: name }), 'success');
    } catch (reason) {
      toast.show(failureText(reason), 'error');
    } finally {
      setSaving(false);
    }
  };

  return (
    <div class="chat-model" ref={box}>
      <button
        type="button"
        class="chat-model-button"
        title={t('chat.modelSwitchHint')}
        aria-expanded={open ? 'true' : 'false'}
        disabled={disabled}
        onClick={() => {
          setDraft(model);
          setOpen(!open);
        }}
        data-testid="chat-model-switch"
      >
        <ChatIcon name="model" size={14} />
        {/* Without a model name the provider's name says nothing a user can act on. */}
        {model ? <span class="chat-model-provider">{provider}</span> : null}
        <span class="chat-model-name">{model || t('chat.modelNone')}</span>
      </button>
      {open ? (
        <form
          class="chat-model-pop card"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <label class="chat-model-label" for="chat-model-input">
            {t('chat.modelName', { provider })}
          </label>
          <input
            id="chat-model-input"
            class="input"
            list="chat-model-suggestions"
            value={draft}
            onInput={(event) => setDraft((event.target as HTMLInputElement).value)}
            data-testid="chat-model-input"
          />
          <datalist id="chat-model-suggestions">
            {suggestions.map((name) => (
              <option key={name} value={name} />
            ))}
          </datalist>
          <div class="chat-model-actions">
            <Button size="small" variant="quiet" onClick={onOpenSettings}>
              {t('chat.modelAllSettings')}
            </Button>
            <Button size="small" type="submit" variant="primary" busy={saving} data-testid="chat-model-save">
              {t('chat.save')}
            </Button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
