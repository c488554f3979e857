// Testing a server, the same from its row and from its editor. A server that
// is on has its tools listed as skills by the same test, so a test that says
// it connected leaves the tools ready for chat; a server that is off is only
// asked, and nothing is written.

import { invoke } from '../../bridge';
import { t } from '../../i18n';
import { readTestResult, readTools, type McpToolView } from './mcpModel';

export interface ServerTest {
  ok: boolean;
  /** What the page says about the outcome. */
  text: string;
  tools: McpToolView[];
  /** Whether the tools were listed as skills (the skill list changed). */
  mirrored: boolean;
}

/** Tests server `id`; rejects only when the command itself fails. */
export async function testServer(id: string, enabled: boolean): Promise<ServerTest> {
  if (!enabled) {
    const result = readTestResult(await invoke<unknown>('test_mcp_server', { id }));
    return {
      ok: result.ok,
      text: result.ok ? t('mcp.testOff', { count: result.toolCount }) : result.message,
      tools: result.tools,
      mirrored: false,
    };
  }
  const answer = await invoke<Record<string, unknown>>('test_enable_refresh_mcp_server', { id });
  const result = readTestResult(answer?.test);
  if (!result.ok) return { ok: false, text: result.message, tools: [], mirrored: false };
  return { ok: true, text: t('mcp.testReady', { count: result.toolCount }), tools: readTools(answer?.tools), mirrored: true };
}
