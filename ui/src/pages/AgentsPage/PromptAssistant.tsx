// Has a model write a new system prompt for the agent in the editor, or
// improve the one it has. The request can take a while, so the section shows
// that it is working, keeps the rest of the form usable, and offers to undo
// the replaced text. A failure (most often: no provider key or model set)
// stays in place with a way to the settings.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { Button, TextField } from '../../components';
import { t } from '../../i18n';
import type { JsonRecord } from '../../lib/records';
import { failureText } from './failure';
import { promptInput, type AgentDraft, type PromptMode } from './agentModel';

interface PromptAssistantProps {
  draft: AgentDraft;
  onPrompt: (prompt: string) => void;
  onOpenSettings: () => void;
}

type Status =
  | { kind: 'idle' }
  | { kind: 'working'; mode: PromptMode }
  | { kind: 'done'; previous: string }
  | { kind: 'error'; text: string };

export function PromptAssistant({ draft, onPrompt, onOpenSettings }: PromptAssistantProps): JSX.Element {
  const [instruction, setInstruction] = useState('');
  const [status, setStatus] = useState<Status>({ kind: 'idle' });
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const run = async (mode: PromptMode) => {
    const previous = draft.systemPrompt;
    setStatus({ kind: 'working', mode });
    try {
      const answer = await invoke<JsonRecord>('generate_agent_system_prompt', { input: promptInput(draft, instruction, mode) });
      if (!mounted.current) return;
      const prompt = typeof answer?.systemPrompt === 'string' ? answer.systemPrompt : '';
      onPrompt(prompt);
      setStatus({ kind: 'done', previous });
    } catch (reason) {
      if (mounted.current) setStatus({ kind: 'error', text: failureText(reason) });
    }
  };

  const working = status.kind === 'working';
  return (
    <div class="agents-assistant" data-testid="agents-prompt-assistant">
      <TextField
        label={t('agents.prompt.instruction')}
        hint={t('agents.prompt.instructionHint')}
        value={instruction}
        onValue={setInstruction}
        disabled={working}
        data-testid="agents-prompt-instruction"
      />
      <div class="agents-assistant-actions">
        <Button
          variant="secondary"
          icon="agents"
          busy={working && status.mode === 'generate'}
          disabled={working}
          onClick={() => void run('generate')}
          data-testid="agents-prompt-generate"
        >
          {t('agents.prompt.generate')}
        </Button>
        <Button
          variant="secondary"
          busy={working && status.mode === 'improve'}
          disabled={working || draft.systemPrompt.trim() === ''}
          onClick={() => void run('improve')}
          data-testid="agents-prompt-improve"
        >
          {t('agents.prompt.improve')}
        </Button>
      </div>
      <div class="agents-assistant-status" aria-live="polite" data-testid="agents-prompt-status">
        {status.kind === 'working' ? (
          <p class="agents-assistant-working" role="status">
            <span class="spinner spinner-small" aria-hidden="true" />
            {t('agents.prompt.working')}
          </p>
        ) : null}
        {status.kind === 'done' ? (
          <p class="agents-assistant-done">
            {t('agents.prompt.done')}
            <Button
              size="small"
              variant="quiet"
              onClick={() => {
                onPrompt(status.previous);
                setStatus({ kind: 'idle' });
              }}
            >
              {t('agents.prompt.undo')}
            </Button>
          </p>
        ) : null}
        {status.kind === 'error' ? (
          <div class="agents-assistant-error" role="alert" data-testid="agents-prompt-error">
            <p class="selectable">{status.text}</p>
            <Button size="small" icon="settings" onClick={onOpenSettings}>
              {t('agents.prompt.openSettings')}
            </Button>
          </div>
        ) : null}
      </div>
    </div>
  );
}
