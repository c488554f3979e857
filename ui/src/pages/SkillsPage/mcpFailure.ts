// The text a failed MCP command leaves on the page: the program's own error
// text, or the "not available yet" notice for a part not built.

import { errorText } from '../../bridge';
import { t } from '../../i18n';
import { classifyCommandError } from '../../lib/commandError';

export function mcpFailureText(reason: unknown): string {
  const problem = classifyCommandError(errorText(reason));
  return problem.kind === 'unavailable' ? t('common.notAvailableBody') : problem.text;
}
