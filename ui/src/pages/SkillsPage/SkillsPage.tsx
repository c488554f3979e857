// Skills: every tool the agents may call, each with its on/off switch, its
// kind and permission level; installed packages can be deleted, and new ones
// installed from a folder, a ZIP file or a URL. The MCP servers follow.

import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { Button, CommandView, ConfirmDialog, EmptyState, PageHeader, RecordList, Switch, toast } from '../../components';
import { getLanguage, t } from '../../i18n';
import { shownPermission, skillDescription, skillName } from '../../lib/skillText';
import { useCommand } from '../../lib/useCommand';
import { ActivityLine } from './ActivityLine';
import { McpServers } from './McpServers';
import { PERMISSION_LABELS } from './McpServerEditor';
import { afterInstall, handlerLabel, permissionTone, readSkills, type Activity, type InstallSource, type SkillView } from './skillModel';
import { UrlInstallDialog } from './UrlInstallDialog';
import './SkillsPage.css';

const INSTALL_COMMANDS = {
  folder: 'install_external_skill_from_directory',
  zip: 'install_external_skill_from_zip',
  url: 'install_external_skill_from_url',
} as const;

function skillRow(skill: SkillView, enabled: boolean, switching: boolean, onToggle: (next: boolean) => void, onDelete: () => void) {
  const handler = handlerLabel(skill.handlerType);
  const level = shownPermission(skill);
  const permission = PERMISSION_LABELS[level];
  const name = skillName(skill);
  return {
    id: skill.id,
    title: name,
    subtitle: skillDescription(skill),
    badges: [
      { text: handler ? t(handler) : skill.handlerType || '—' },
      ...(level ? [{ text: permission ? t(permission) : level, tone: permissionTone(level) }] : []),
      ...(skill.deletable && skill.version ? [{ text: t('skills.version', { version: skill.version }) }] : []),
    ],
    trailing: (
      <div class="skills-row-actions">
        <Switch checked={enabled} disabled={switching} label={t('skills.enabledLabel', { name })} onChange={onToggle} />
        {skill.deletable ? (
          <Button variant="quiet" size="small" icon="trash" label={t('skills.delete', { name })} onClick={onDelete} />
        ) : (
          <span class="skills-row-spacer" title={t('skills.builtinLocked')} />
        )}
      </div>
    ),
  };
}

/**
 * The list as people read it: switched-on skills first, as the program
 * lists them, then by the name shown, which for built-ins is not their
 * identifier.
 */
function sortedForPeople(skills: SkillView[]): SkillView[] {
  const collator = new Intl.Collator(getLanguage() === 'zh' ? 'zh-CN' : 'en');
  return [...skills].sort((a, b) => Number(b.enabled) - Number(a.enabled) || collator.compare(skillName(a), skillName(b)));
}

export default function SkillsPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_skills');
  // Switches flip at once; the list is read again once the program has answered.
  const [pending, setPending] = useState<Record<string, boolean>>({});
  const [activity, setActivity] = useState<Activity>({ status: 'idle' });
  const [askUrl, setAskUrl] = useState(false);
  const [deleting, setDeleting] = useState<SkillView | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const current = useRef<SkillView[]>([]);
  const listed = readSkills('data' in state ? state.data : undefined);
  current.current = listed;
  const busy = activity.status === 'running';

  const toggle = async (skill: SkillView, enabled: boolean) => {
    setPending((p) => ({ ...p, [skill.id]: enabled }));
    try {
      await invoke('toggle_skill', { id: skill.id, enabled });
      reload();
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setPending(({ [skill.id]: _dropped, ...rest }) => rest);
    }
  };

  const install = async (kind: InstallSource, url?: string) => {
    const before = current.current;
    setActivity({ status: 'running', kind, url });
    try {
      const answer = await invoke<unknown>(INSTALL_COMMANDS[kind], kind === 'url' ? { url } : {});
      const next = afterInstall(kind, before, answer);
      setActivity(next.activity);
      if (next.skills) reload();
    } catch (reason) {
      setActivity({ status: 'failed', kind, text: errorText(reason) });
    }
  };

  const rescan = async () => {
    setActivity({ status: 'running', kind: 'refresh' });
    try {
      await invoke('refresh_external_skills');
      setActivity({ status: 'done', kind: 'refresh', added: [] });
    } catch (reason) {
      setActivity({ status: 'failed', kind: 'refresh', text: errorText(reason) });
    }
    reload();
  };

  const confirmDelete = async () => {
    if (!deleting) return;
    setDeleteBusy(true);
    try {
      await invoke('delete_skill', { id: deleting.id });
      toast.show(t('skills.deleted', { name: deleting.name }), 'success');
    } catch (reason) {
      // The row may already be gone (a folder outside the skills folder is kept): show why, then the truth.
      toast.show(errorText(reason), 'error');
    } finally {
      setDeleteBusy(false);
      setDeleting(null);
      reload();
    }
  };

  return (
    <div class="skills-page">
      <PageHeader
        description={t('skills.description')}
        actions={
          <>
            <Button icon="refresh" disabled={busy} onClick={() => void rescan()} data-testid="skills-refresh">
              {t('common.refresh')}
            </Button>
            <Button icon="folder" disabled={busy} onClick={() => void install('folder')} data-testid="skills-install-folder">
              {t('skills.installFromFolder')}
            </Button>
            <Button icon="plus" disabled={busy} onClick={() => void install('zip')} data-testid="skills-install-zip">
              {t('skills.installFromZip')}
            </Button>
            <Button icon="plus" disabled={busy} onClick={() => setAskUrl(true)} data-testid="skills-install-url">
              {t('skills.installFromUrl')}
            </Button>
          </>
        }
      />
      <ActivityLine activity={activity} onDismiss={() => setActivity({ status: 'idle' })} />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const skills = readSkills(data);
          if (skills.length === 0) return <EmptyState icon="skills" title={t('skills.empty')} />;
          return (
            <RecordList
              label={t('nav.skills')}
              wrap
              rows={sortedForPeople(skills).map((skill) =>
                skillRow(
                  skill,
                  pending[skill.id] ?? skill.enabled,
                  skill.id in pending,
                  (next) => void toggle(skill, next),
                  () => setDeleting(skill),
                ),
              )}
            />
          );
        }}
      </CommandView>
      <UrlInstallDialog
        open={askUrl}
        onCancel={() => setAskUrl(false)}
        onInstall={(url) => {
          setAskUrl(false);
          void install('url', url);
        }}
      />
      <ConfirmDialog
        open={deleting !== null}
        title={t('skills.deleteTitle')}
        message={t('skills.deleteMessage', { name: deleting?.name ?? '' })}
        confirmLabel={t('skills.deleteConfirm')}
        danger
        busy={deleteBusy}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setDeleting(null)}
      />
      <McpServers onSkillsChanged={reload} />
    </div>
  );
}
