// The text a failed command leaves on this page: the program's own error
// text, or the "not available yet" notice for a subsystem not built.

import { errorText } from '../../bridge';
import { t } from '../../i18n';
import { classifyCommandError } from '../../lib/commandError';

export function failureText(reason: unknown): string {
  const problem = classifyCommandError(errorText(reason));
  return problem.kind === 'unavailable' ? t('common.notAvailableBody') : problem.text;
}
