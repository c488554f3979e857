// The model providers as the conversation needs them: the stored list, the
// active settings, whether anything can answer yet, and the switch of the
// answering provider and model in one step. One loader for the model chip and
// the first-run set-up card, read again whenever either changes something.

import { invoke } from '../bridge';
import { asRecords, num, text, type JsonRecord } from './records';
import { createStore } from './store';

export interface ProviderChoice {
  id: string;
  name: string;
  baseUrl: string;
  /** The key as the program shows it: masked, or "" for none. */
  maskedKey: string;
  model: string;
  temperature: number;
  isDefault: boolean;
  /** Model names to offer for this provider: its own, then those of providers at the same address. */
  models: string[];
}

export interface ModelSetup {
  providers: ProviderChoice[];
  /** The program's list answer as it came, for editors that read it themselves. */
  providerList: unknown;
  /** The active settings (key masked); null when they could not be read. */
  active: JsonRecord | null;
}

/** Null until first read. */
export const modelSetupStore = createStore<ModelSetup | null>(null);

function address(baseUrl: string): string {
  return baseUrl.trim().replace(/\/+$/, '').toLowerCase();
}

/** Provider records as choices, each offered the models known at its address. */
export function readProviderChoices(value: unknown): ProviderChoice[] {
  const records = asRecords(value).filter((record) => text(record, 'id') !== '');
  return records.map((record) => {
    const own = text(record, 'model').trim();
    const here = address(text(record, 'baseUrl'));
    const others = records.filter((other) => address(text(other, 'baseUrl')) === here).map((other) => text(other, 'model').trim());
    return {
      id: text(record, 'id'),
      name: text(record, 'name'),
      baseUrl: text(record, 'baseUrl'),
      maskedKey: text(record, 'apiKey'),
      model: own,
      temperature: num(record, 'temperature') ?? 0.7,
      isDefault: record.isDefault === true,
      models: [...new Set([own, ...others].filter(Boolean))],
    };
  });
}

/** Whether settings of this shape can answer: an address, a key and a model name. */
export function canAnswer(settings: { baseUrl: string; apiKey?: string; maskedKey?: string; model: string }): boolean {
  const key = settings.maskedKey ?? settings.apiKey ?? '';
  return settings.baseUrl.trim() !== '' && key.trim() !== '' && settings.model.trim() !== '';
}

/** Whether anything can answer: the active settings, or a provider the user could switch to. */
export function hasUsableModel(setup: ModelSetup): boolean {
  const active = setup.active;
  if (active && canAnswer({ baseUrl: text(active, 'baseUrl'), apiKey: text(active, 'apiKey'), model: text(active, 'model') })) return true;
  return setup.providers.some(canAnswer);
}

/** Reads the list and the active settings again. A failed read keeps what the store holds and answers null. */
export async function loadModelSetup(): Promise<ModelSetup | null> {
  try {
    const [list, active] = await Promise.all([invoke<unknown>('list_model_providers'), invoke<unknown>('get_model_settings')]);
    const setup: ModelSetup = {
      providers: readProviderChoices(list),
      providerList: list,
      active: active && typeof active === 'object' ? (active as JsonRecord) : null,
    };
    modelSetupStore.set(setup);
    return setup;
  } catch (reason) {
    console.info('model providers not read:', reason);
    return null;
  }
}

/**
 * Makes `provider` the one that answers, with `model`. Another model of the
 * provider that already answers is saved as the active model settings; another
 * provider is saved as the default with that model name. Either way the key
 * stays as stored (the masked key goes back unchanged). Rejects with the
 * program's error text.
 */
export async function switchModel(provider: ProviderChoice, model: string): Promise<void> {
  const active = modelSetupStore.get()?.active ?? null;
  if (active !== null && text(active, 'providerId') === provider.id) {
    await invoke('save_model_settings', {
      settings: {
        providerId: provider.id,
        providerName: provider.name,
        baseUrl: provider.baseUrl,
        apiKey: provider.maskedKey,
        model: model.trim(),
        temperature: provider.temperature,
      },
    });
  } else {
    await invoke('update_model_provider', {
      id: provider.id,
      input: {
        name: provider.name,
        baseUrl: provider.baseUrl,
        apiKey: provider.maskedKey,
        model: model.trim(),
        temperature: provider.temperature,
        isDefault: true,
      },
    });
  }
  await loadModelSetup();
}
