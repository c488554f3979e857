// The editor of one agent (or of a new one): texts, model provider, the ten
// abilities, the knowledge bases it searches, the outside sources and MCP
// knowledge tools it draws on, and the prompt assistant. A save stores the
// agent, then its knowledge bases and its outside knowledge when they
// changed; the program's error text stays in the editor until the next try.

import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Button, ConfirmDialog, NotAvailableState, SelectField, Switch, TextField, toast } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { text, type JsonRecord } from '../../lib/records';
import { draftChanged } from '../../lib/draft';
import type { CommandState } from '../../lib/useCommand';
import { failureText } from './failure';
import {
  CAPABILITY_KEYS,
  agentInput,
  draftOf,
  modelChoice,
  newDraft,
  readKnowledgeBases,
  sameIds,
  type AgentDraft,
  type AgentView,
  type CapabilityKey,
  type KnowledgeBaseChoice,
  type ProviderChoice,
} from './agentModel';
import {
  choiceOf,
  planLinks,
  readIds,
  sameSet,
  toolSourceInput,
  type LinkableSource,
  type LinkChoice,
  type ToolRow,
} from './knowledgeLinks';
import { KnowledgeLinks } from './KnowledgeLinks';
import { PromptAssistant } from './PromptAssistant';

interface AgentEditorProps {
  agent: AgentView | null;
  providers: ProviderChoice[];
  bases: CommandState<unknown>;
  /** The state of the source list, with the sources and tool rows read from it. */
  sourcesState: CommandState<unknown>;
  sources: LinkableSource[];
  toolRows: ToolRow[];
  agentCount: number;
  onSaved: (id: string) => void;
  onDeleted: (id: string) => void;
  onOpenSettings: () => void;
  onOpenKnowledge: () => void;
  /** Told whenever the editor starts or stops holding unsaved edits. */
  onDirty?: (dirty: boolean) => void;
}

const CAPABILITY_LABELS: Record<CapabilityKey, [MessageKey, MessageKey]> = {
  deepThinking: ['agents.cap.deepThinking', 'agents.cap.deepThinkingHint'],
  knowledge: ['agents.cap.knowledge', 'agents.cap.knowledgeHint'],
  memory: ['agents.cap.memory', 'agents.cap.memoryHint'],
  safeSkills: ['agents.cap.safeSkills', 'agents.cap.safeSkillsHint'],
  dangerousSkills: ['agents.cap.dangerousSkills', 'agents.cap.dangerousSkillsHint'],
  network: ['agents.cap.network', 'agents.cap.networkHint'],
  workspaceWrite: ['agents.cap.workspaceWrite', 'agents.cap.workspaceWriteHint'],
  shell: ['agents.cap.shell', 'agents.cap.shellHint'],
  contextCompression: ['agents.cap.contextCompression', 'agents.cap.contextCompressionHint'],
  browser: ['agents.cap.browser', 'agents.cap.browserHint'],
};

function ModelPicker({ value, providers, onValue }: { value: string; providers: ProviderChoice[]; onValue: (v: string) => void }): JSX.Element {
  const choice = modelChoice(value, providers);
  return (
    <SelectField
      label={t('agents.fieldModel')}
      hint={choice === 'unknown' ? t('agents.modelUnknownHint') : t('agents.fieldModelHint')}
      fieldClass="agents-model-field"
      value={choice === 'active' ? '' : value}
      onValue={onValue}
      options={[
        { value: '', label: t('agents.modelActive') },
        ...(choice === 'unknown' ? [{ value, label: t('agents.modelUnknown', { value }) }] : []),
        ...providers.map((provider) => ({
          value: provider.id,
          label: provider.model ? t('agents.modelProvider', { name: provider.name, model: provider.model }) : provider.name,
        })),
      ]}
      data-testid="agents-model-select"
    />
  );
}

function Abilities({ draft, onToggle }: { draft: AgentDraft; onToggle: (key: CapabilityKey, on: boolean) => void }): JSX.Element {
  return (
    <fieldset class="agents-fieldset">
      <legend class="field-label">{t('agents.capabilities')}</legend>
      <ul class="agents-abilities card">
        {CAPABILITY_KEYS.map((key) => {
          const [label, hint] = CAPABILITY_LABELS[key];
          return (
            <li key={key} class="agents-ability">
              <div class="agents-ability-text">
                <span class="agents-ability-title">{t(label)}</span>
                <span class="agents-ability-hint">{t(hint)}</span>
              </div>
              <Switch checked={draft.capabilities[key]} label={t(label)} onChange={(on) => onToggle(key, on)} id={`agents-cap-${key}`} />
            </li>
          );
        })}
      </ul>
    </fieldset>
  );
}

function KnowledgeBases({ state, chosen, onChosen }: { state: CommandState<unknown>; chosen: string[]; onChosen: (ids: string[]) => void }): JSX.Element {
  let body: JSX.Element;
  if (state.status === 'unavailable') {
    body = <NotAvailableState command={state.command} compact />;
  } else if (state.status !== 'ready') {
    body = <p class="agents-muted">{state.status === 'error' ? state.text : t('common.loading')}</p>;
  } else {
    const bases: KnowledgeBaseChoice[] = readKnowledgeBases(state.data);
    body =
      bases.length === 0 ? (
        <p class="agents-muted">{t('agents.noKnowledgeBases')}</p>
      ) : (
        <ul class="agents-bases card">
          {bases.map((base) => (
            <li key={base.id}>
              <label class="agents-base">
                <input
                  type="checkbox"
                  checked={chosen.includes(base.id)}
                  onChange={(event) => {
                    const on = (event.currentTarget as HTMLInputElement).checked;
                    onChosen(on ? [...chosen, base.id] : chosen.filter((id) => id !== base.id));
                  }}
                />
                <span>{base.name}</span>
              </label>
            </li>
          ))}
        </ul>
      );
  }
  return (
    <fieldset class="agents-fieldset">
      <legend class="field-label">{t('agents.knowledgeBases')}</legend>
      <p class="field-message">{t('agents.knowledgeBasesHint')}</p>
      {body}
    </fieldset>
  );
}

/** Ids an existing agent is linked to, as stored; null until they are read (or when they cannot be). */
function useBoundIds(command: 'list_agent_knowledge_base_ids' | 'list_agent_knowledge_source_ids', agentId: string | null): string[] | null {
  const [ids, setIds] = useState<string[] | null>(agentId === null ? [] : null);
  useEffect(() => {
    if (agentId === null) return;
    let live = true;
    invoke<unknown>(command, { agentId }).then(
      (value) => live && setIds(readIds(value)),
      () => live && setIds(null),
    );
    return () => void (live = false);
  }, [agentId]);
  return ids;
}

export function AgentEditor({
  agent,
  providers,
  bases,
  sourcesState,
  sources,
  toolRows,
  agentCount,
  onSaved,
  onDeleted,
  onOpenSettings,
  onOpenKnowledge,
  onDirty,
}: AgentEditorProps): JSX.Element {
  const basesReady = bases.status === 'ready';
  const bound = useBoundIds('list_agent_knowledge_base_ids', agent?.id ?? null);
  const linked = useBoundIds('list_agent_knowledge_source_ids', agent?.id ?? null);
  const sourcesReady = sourcesState.status === 'ready';
  const [links, setLinks] = useState<LinkChoice | null>(null);
  const [draft, setDraft] = useState<AgentDraft>(() => (agent ? draftOf(agent, []) : newDraft(basesReady ? readKnowledgeBases(bases.data) : [])));
  // What is stored, as a draft: the edits are what differs from it.
  const [start, setStart] = useState<AgentDraft>(draft);
  const [linksStart, setLinksStart] = useState<LinkChoice | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);

  // The bindings arrive after the record: fill them in once.
  useEffect(() => {
    if (!agent || !bound) return;
    setDraft((current) => ({ ...current, knowledgeBaseIds: [...bound] }));
    setStart((current) => ({ ...current, knowledgeBaseIds: [...bound] }));
  }, [bound]);
  // The outside knowledge is shown once both the links and the sources are known.
  useEffect(() => {
    if (links !== null || linked === null || !sourcesReady) return;
    const choice = choiceOf(linked, sources, toolRows);
    setLinks(choice);
    setLinksStart(choice);
  }, [linked, sourcesReady]);

  // Chosen lists compare as sets: unticking and ticking a base again changes nothing.
  const sorted = (ids: string[]) => [...ids].sort();
  const dirty =
    draftChanged({ ...draft, knowledgeBaseIds: sorted(draft.knowledgeBaseIds) }, { ...start, knowledgeBaseIds: sorted(start.knowledgeBaseIds) }) ||
    (links !== null &&
      linksStart !== null &&
      draftChanged({ sourceIds: sorted(links.sourceIds), toolKeys: sorted(links.toolKeys) }, { sourceIds: sorted(linksStart.sourceIds), toolKeys: sorted(linksStart.toolKeys) }));
  useEffect(() => onDirty?.(dirty), [dirty]);

  /** Links the chosen sources, making a source first for each chosen tool that has none. */
  const saveLinks = async (agentId: string) => {
    if (!sourcesReady || links === null || linked === null) return;
    const before = agent ? linked : [];
    const plan = planLinks(links, before, toolRows);
    if (plan.create.length === 0 && sameSet(plan.ids, before)) return;
    const ids = [...plan.ids];
    for (const tool of plan.create) {
      const created = await invoke<JsonRecord>('create_knowledge_source', { input: toolSourceInput(tool) });
      ids.push(text(created, 'id'));
    }
    await invoke('save_agent_knowledge_source_ids', { agentId, sourceIds: ids });
  };

  const update = (change: Partial<AgentDraft>) => setDraft((current) => ({ ...current, ...change }));

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const saved = agent
        ? await invoke<JsonRecord>('update_agent', { agentId: agent.id, input: agentInput(draft) })
        : await invoke<JsonRecord>('create_agent', { input: agentInput(draft) });
      const id = text(saved, 'id');
      // Bindings are saved only when the bases could be listed and were changed.
      const before = agent ? bound : [];
      if (basesReady && before !== null && !sameIds(before, draft.knowledgeBaseIds)) {
        await invoke('save_agent_knowledge_base_ids', { agentId: id, knowledgeBaseIds: draft.knowledgeBaseIds });
      }
      await saveLinks(id);
      toast.show(agent ? t('agents.saved') : t('agents.created'), 'success');
      onSaved(id);
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!agent) return;
    setBusy(true);
    try {
      await invoke('delete_agent', { agentId: agent.id });
      setConfirming(false);
      toast.show(t('agents.deleted'), 'success');
      onDeleted(agent.id);
    } catch (reason) {
      setConfirming(false);
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="agents-editor" aria-label={agent ? agent.name : t('agents.new')} data-testid="agents-editor">
      <h2 class="agents-editor-title">{agent ? agent.name || t('common.untitled') : t('agents.new')}</h2>
      <form
        class="agents-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <TextField label={t('agents.fieldName')} value={draft.name} onValue={(name) => update({ name })} data-testid="agents-name" />
        <TextField
          label={t('agents.fieldDescription')}
          hint={t('agents.fieldDescriptionHint')}
          value={draft.description}
          onValue={(description) => update({ description })}
          data-testid="agents-description"
        />
        <AreaField
          label={t('agents.fieldPrompt')}
          hint={t('agents.fieldPromptHint')}
          rows={9}
          value={draft.systemPrompt}
          onValue={(systemPrompt) => update({ systemPrompt })}
          data-testid="agents-prompt"
        />
        <PromptAssistant draft={draft} onPrompt={(systemPrompt) => update({ systemPrompt })} onOpenSettings={onOpenSettings} />
        <ModelPicker value={draft.defaultModel} providers={providers} onValue={(defaultModel) => update({ defaultModel })} />
        <Abilities draft={draft} onToggle={(key, on) => update({ capabilities: { ...draft.capabilities, [key]: on } })} />
        <KnowledgeBases state={bases} chosen={draft.knowledgeBaseIds} onChosen={(knowledgeBaseIds) => update({ knowledgeBaseIds })} />
        <KnowledgeLinks
          state={linked === null && agent && sourcesReady ? { status: 'loading' } : sourcesState}
          sources={sources}
          rows={toolRows}
          choice={links}
          onChoice={setLinks}
          onOpenKnowledge={onOpenKnowledge}
        />
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="agents-error">
            {error}
          </p>
        ) : null}
        <div class="sticky-actions">
          {agent ? (
            <Button
              variant="danger"
              icon="trash"
              disabled={busy || agentCount < 2}
              title={agentCount < 2 ? t('agents.lastAgent') : undefined}
              onClick={() => setConfirming(true)}
              data-testid="agents-delete"
            >
              {t('agents.delete')}
            </Button>
          ) : (
            <span />
          )}
          <Button type="submit" variant="primary" icon="check" busy={busy} data-testid="agents-save">
            {agent ? t('agents.save') : t('agents.create')}
          </Button>
        </div>
      </form>
      <ConfirmDialog
        open={confirming}
        title={t('agents.deleteTitle')}
        message={t('agents.deleteBody', { name: agent?.name ?? '' })}
        confirmLabel={t('agents.delete')}
        danger
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
    </section>
  );
}
