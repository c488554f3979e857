// The editor of one MCP server (or of a new one) in a dialog: name, program,
// its arguments as a command line (or a JSON list), the environment as a
// JSON object, an optional address, the permission level its tools get, and
// whether it is on. "Save and test" stores the server and asks it for its
// tools, listing them as skills when it is on, and the dialog stays open on
// the stored server. The program's own error text stays in the editor until
// the next try.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Button, Dialog, EditorFooter, SelectField, Switch, TextField, toast, useGuardedDraft } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { mcpFailureText } from './mcpFailure';
import {
  argumentsProblem,
  draftOf,
  draftReady,
  jsonTextProblem,
  newDraft,
  PERMISSION_LEVELS,
  readServer,
  serverInput,
  type ArgumentsProblem,
  type JsonTextProblem,
  type McpServerDraft,
  type McpServerView,
} from './mcpModel';
import { OutcomeView, type Outcome } from './McpOutcome';
import { testServer } from './mcpTest';

export const PERMISSION_LABELS: Record<string, MessageKey> = {
  safe: 'mcp.permission.safe',
  read_only: 'mcp.permission.readOnly',
  workspace_write: 'mcp.permission.workspaceWrite',
  network: 'mcp.permission.network',
  dangerous: 'mcp.permission.dangerous',
};

const PROBLEM_TEXTS: Record<Exclude<JsonTextProblem, null>, MessageKey> = {
  invalid: 'mcp.jsonInvalid',
  notArray: 'mcp.jsonNotArray',
  notObject: 'mcp.jsonNotObject',
};

function problemText(problem: JsonTextProblem): string | null {
  return problem ? t(PROBLEM_TEXTS[problem]) : null;
}

const ARGUMENT_PROBLEMS: Record<Exclude<ArgumentsProblem, null>, MessageKey> = {
  invalid: 'mcp.argsInvalidJson',
  unclosedQuote: 'mcp.argsUnclosedQuote',
};

interface McpServerEditorProps {
  /** The server to edit; null for a new one. */
  server: McpServerView | null;
  onClose: () => void;
  /** After every save, also the one before a test, and after the test (it stores how the start went). */
  onSaved: () => void;
  /** After a test listed the server's tools as skills. */
  onSkillsChanged: () => void;
}

export function McpServerEditor({ server, onClose, onSaved, onSkillsChanged }: McpServerEditorProps): JSX.Element {
  const { draft, setDraft, guard, close, markSaved } = useGuardedDraft<McpServerDraft>(() => (server ? draftOf(server) : newDraft()), onClose);
  // The stored server once "Save and test" created it: later saves update it.
  const [stored, setStored] = useState<McpServerView | null>(server);
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const argsProblem = argumentsProblem(draft.args);
  const envProblem = jsonTextProblem(draft.envJson, 'object');
  const testing = outcome?.status === 'running';

  const update = (change: Partial<McpServerDraft>) => setDraft((current) => ({ ...current, ...change }));

  /** Stores the draft; the stored server, or null when the program refused (its text is shown). */
  const store = async (): Promise<McpServerView | null> => {
    setError(null);
    try {
      const input = serverInput(draft);
      const answer = stored
        ? await invoke<Record<string, unknown>>('update_mcp_server', { id: stored.id, input })
        : await invoke<Record<string, unknown>>('create_mcp_server', { input });
      const saved = readServer(answer ?? {});
      onSaved();
      return saved.id !== '' ? saved : stored;
    } catch (reason) {
      setError(mcpFailureText(reason));
      return null;
    }
  };

  const save = async () => {
    if (!draftReady(draft)) return;
    setSaving(true);
    try {
      if (await store()) {
        toast.show(stored ? t('mcp.saved') : t('mcp.created'), 'success');
        onClose();
      }
    } finally {
      setSaving(false);
    }
  };

  const saveAndTest = async () => {
    if (!draftReady(draft)) return;
    setOutcome({ status: 'running' });
    const saved = await store();
    if (!saved) {
      setOutcome(undefined);
      return;
    }
    setStored(saved);
    markSaved(draft);
    try {
      const result = await testServer(saved.id, saved.enabled);
      setOutcome({ status: result.ok ? 'ok' : 'failed', text: result.text, tools: result.tools });
      if (result.mirrored) onSkillsChanged();
    } catch (reason) {
      setOutcome({ status: 'failed', text: mcpFailureText(reason) });
    }
    // The test stored how the start went: the list behind the dialog marks
    // a failed one by the time the dialog closes.
    onSaved();
  };

  return (
    <Dialog
      open
      width="wide"
      title={stored ? t('mcp.editTitle', { name: stored.name }) : t('mcp.addTitle')}
      onClose={close}
      footer={
        <>
          <Button
            icon="refresh"
            busy={testing}
            disabled={!draftReady(draft) || saving}
            title={t('mcp.saveAndTestHint')}
            onClick={() => void saveAndTest()}
            data-testid="mcp-save-test"
          >
            {t('mcp.saveAndTest')}
          </Button>
          <span class="dialog-footer-gap" />
          <EditorFooter
            onCancel={close}
            saveLabel={stored ? t('mcp.save') : t('mcp.create')}
            busy={saving}
            disabled={!draftReady(draft) || testing}
            onSave={() => void save()}
            testId="mcp-save"
          />
        </>
      }
    >
      <form
        class="form-stack"
        data-testid="mcp-editor"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="field-row">
          <TextField
            fieldClass="field-wide"
            label={t('mcp.fieldName')}
            value={draft.name}
            onValue={(name) => update({ name })}
            data-testid="mcp-name"
          />
          <SelectField
            label={t('mcp.fieldPermission')}
            hint={t('mcp.fieldPermissionHint')}
            value={draft.permissionLevel}
            onValue={(permissionLevel) => update({ permissionLevel })}
            options={PERMISSION_LEVELS.map((level) => ({ value: level, label: t(PERMISSION_LABELS[level]) }))}
            data-testid="mcp-permission"
          />
        </div>
        <TextField
          label={t('mcp.fieldCommand')}
          hint={t('mcp.fieldCommandHint')}
          class="mcp-mono"
          spellcheck={false}
          value={draft.command}
          onValue={(command) => update({ command })}
          data-testid="mcp-command"
        />
        <TextField
          label={t('mcp.fieldArgs')}
          hint={t('mcp.fieldArgsHint')}
          error={argsProblem ? t(ARGUMENT_PROBLEMS[argsProblem]) : null}
          class="mcp-mono"
          spellcheck={false}
          value={draft.args}
          onValue={(args) => update({ args })}
          data-testid="mcp-args"
        />
        <AreaField
          label={t('mcp.fieldEnv')}
          hint={t('mcp.fieldEnvHint')}
          error={problemText(envProblem)}
          rows={3}
          class="mcp-mono"
          spellcheck={false}
          value={draft.envJson}
          onValue={(envJson) => update({ envJson })}
          data-testid="mcp-env"
        />
        <TextField
          label={t('mcp.fieldUrl')}
          hint={t('mcp.fieldUrlHint')}
          type="url"
          spellcheck={false}
          value={draft.url}
          onValue={(url) => update({ url })}
        />
        <Switch checked={draft.enabled} showLabel label={t('mcp.fieldEnabled')} onChange={(enabled) => update({ enabled })} />
        {error ? (
          <p class="form-error selectable" role="alert" data-testid="mcp-editor-error">
            {error}
          </p>
        ) : null}
        <OutcomeView outcome={outcome} />
        <button type="submit" hidden />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
