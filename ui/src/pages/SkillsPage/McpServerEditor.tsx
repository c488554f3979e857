// The editor of one MCP server (or of a new one) in a dialog: name, program,
// arguments and environment as JSON texts, an optional address, the
// permission level its tools get, and whether it is on. The program's own
// error text stays in the editor until the next try.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { AreaField, Dialog, EditorFooter, SelectField, Switch, TextField, toast, useGuardedDraft } from '../../components';
import { t, type MessageKey } from '../../i18n';
import { mcpFailureText } from './mcpFailure';
import {
  draftOf,
  draftReady,
  jsonTextProblem,
  newDraft,
  PERMISSION_LEVELS,
  serverInput,
  type JsonTextProblem,
  type McpServerDraft,
  type McpServerView,
} from './mcpModel';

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

interface McpServerEditorProps {
  /** The server to edit; null for a new one. */
  server: McpServerView | null;
  onClose: () => void;
  onSaved: () => void;
}

export function McpServerEditor({ server, onClose, onSaved }: McpServerEditorProps): JSX.Element {
  const { draft, setDraft, guard, close } = useGuardedDraft<McpServerDraft>(() => (server ? draftOf(server) : newDraft()), onClose);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const argsProblem = jsonTextProblem(draft.argsJson, 'array');
  const envProblem = jsonTextProblem(draft.envJson, 'object');

  const update = (change: Partial<McpServerDraft>) => setDraft((current) => ({ ...current, ...change }));

  const save = async () => {
    if (!draftReady(draft)) return;
    setSaving(true);
    setError(null);
    try {
      const input = serverInput(draft);
      if (server) await invoke('update_mcp_server', { id: server.id, input });
      else await invoke('create_mcp_server', { input });
      toast.show(server ? t('mcp.saved') : t('mcp.created'), 'success');
      onSaved();
      onClose();
    } catch (reason) {
      setError(mcpFailureText(reason));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      open
      width="wide"
      title={server ? t('mcp.editTitle', { name: server.name }) : t('mcp.addTitle')}
      onClose={close}
      footer={
        <EditorFooter
          onCancel={close}
          saveLabel={server ? t('mcp.save') : t('mcp.create')}
          busy={saving}
          disabled={!draftReady(draft)}
          onSave={() => void save()}
          testId="mcp-save"
        />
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
        <AreaField
          label={t('mcp.fieldArgs')}
          hint={t('mcp.fieldArgsHint')}
          error={problemText(argsProblem)}
          rows={2}
          class="mcp-mono"
          spellcheck={false}
          value={draft.argsJson}
          onValue={(argsJson) => update({ argsJson })}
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
        <button type="submit" hidden />
      </form>
      {guard.dialog}
    </Dialog>
  );
}
