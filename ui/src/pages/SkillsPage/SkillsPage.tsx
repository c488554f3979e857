// Skills: every tool the agents may call, each with its on/off switch.

import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { errorText, invoke } from '../../bridge';
import { Button, CommandView, EmptyState, PageHeader, RecordList, Switch, toast } from '../../components';
import { t } from '../../i18n';
import { asRecords, bool, text, type JsonRecord } from '../../lib/records';
import { useCommand } from '../../lib/useCommand';
import { McpServers } from './McpServers';
import './SkillsPage.css';

export default function SkillsPage(): JSX.Element {
  const { state, reload } = useCommand<unknown>('list_skills');
  // Switches flip at once; the list is read again once the program has answered.
  const [pending, setPending] = useState<Record<string, boolean>>({});

  const toggle = async (skill: JsonRecord, enabled: boolean) => {
    const id = text(skill, 'id');
    setPending((p) => ({ ...p, [id]: enabled }));
    try {
      await invoke('toggle_skill', { id, enabled });
      reload();
    } catch (reason) {
      toast.show(errorText(reason), 'error');
    } finally {
      setPending(({ [id]: _dropped, ...rest }) => rest);
    }
  };

  return (
    <div class="skills-page">
      <PageHeader
        description={t('skills.description')}
        actions={<Button icon="refresh" onClick={reload}>{t('common.refresh')}</Button>}
      />
      <CommandView state={state} onRetry={reload}>
        {(data) => {
          const skills = asRecords(data);
          if (skills.length === 0) return <EmptyState icon="skills" title={t('skills.empty')} />;
          return (
            <RecordList
              label={t('nav.skills')}
              rows={skills.map((skill) => {
                const id = text(skill, 'id');
                const enabled = pending[id] ?? bool(skill, 'enabled') ?? false;
                return {
                  id,
                  title: text(skill, 'name') || id,
                  subtitle: text(skill, 'description'),
                  badges: [{ text: text(skill, 'handlerType') || '—' }],
                  trailing: (
                    <Switch
                      checked={enabled}
                      disabled={id in pending}
                      label={t('skills.enabledLabel', { name: text(skill, 'name') || id })}
                      onChange={(next) => void toggle(skill, next)}
                    />
                  ),
                };
              })}
            />
          );
        }}
      </CommandView>
      <McpServers onSkillsChanged={reload} />
    </div>
  );
}
