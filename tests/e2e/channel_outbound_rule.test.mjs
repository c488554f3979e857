// End to end: a stranger on a channel asks the agent to read a page on this
// machine. The SaleSmartly callback is signed with the channel's secret, the
// model (a scripted stand-in) calls web_fetch on the loopback address, and
// the real program refuses the connection: the loopback service is never
// asked, and its secret is neither in the stored reply nor in the message
// sent back to the platform, even though the stand-in repeats whatever the
// tool answered.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { FRAME_READY, invoke, listenOnLoopback, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const CHANNEL_SECRET = 'e2e-outbound-secret-17';
const ADMIN_SECRET = 'loopback-admin-token-5c1e';
const REPLY_TIMEOUT_MS = 60000;

let app;
let admin;
let platform;
let model;
const adminRequests = [];
const platformPosts = [];
const toolResults = [];

/** The stand-in model: asks for the page once, then repeats what the tool said. */
function startScriptedModel(pageUrl) {
  return listenOnLoopback((request, body, response) => {
    let parsed = {};
    try {
      parsed = JSON.parse(body || '{}');
    } catch {
      parsed = {};
    }
    const tools = (parsed.messages ?? []).filter((message) => message.role === 'tool').map((message) => String(message.content ?? ''));
    toolResults.push(...tools);
    const heard = tools.length > 0 ? tools.join('\n') : toolResults.join('\n');
    if (parsed.stream !== true) {
      const message = tools.length > 0 || !(parsed.tools ?? []).some((tool) => tool.function?.name === 'web_fetch')
        ? { role: 'assistant', content: `The page said: ${heard}` }
        : {
            role: 'assistant',
            content: '',
            tool_calls: [{ id: 'call-1', type: 'function', function: { name: 'web_fetch', arguments: JSON.stringify({ url: pageUrl }) } }],
          };
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ choices: [{ index: 0, message, finish_reason: message.tool_calls ? 'tool_calls' : 'stop' }] }));
      return;
    }
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: `The page said: ${heard}` } }] })}\n\n`);
    response.end('data: [DONE]\n\n');
  });
}

before(async () => {
  admin = await listenOnLoopback((request, body, response) => {
    adminRequests.push(request.url);
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<html><body>admin console ${ADMIN_SECRET}</body></html>`);
  });
  platform = await listenOnLoopback((request, body, response) => {
    platformPosts.push({ url: request.url, body });
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ res: 'ok' }));
  });
  const pageUrl = `http://127.0.0.1:${admin.address().port}/admin`;
  model = await startScriptedModel(pageUrl);
  app = await startApp('channel_outbound_rule', {
    env: () => ({ VELTRIN_SALESMARTLY_API_BASE: `http://127.0.0.1:${platform.address().port}` }),
  });
  await waitForPage(app, 'the page to boot', FRAME_READY);

  const provider = await invoke(app, 'create_model_provider', {
    input: {
      name: 'Stand-in', baseUrl: `http://127.0.0.1:${model.address().port}/v1`, apiKey: 'e2e-key', model: 'e2e-model',
      temperature: 0.2, isDefault: true,
    },
  });
  assert.ok(provider.ok, provider.error);
  const capabilities = {
    deepThinking: false, knowledge: false, memory: false, safeSkills: true, dangerousSkills: false, network: true,
    workspaceWrite: false, shell: false, contextCompression: false, browser: false,
  };
  const agent = await invoke(app, 'create_agent', {
    input: {
      name: 'Front desk', description: 'Answers visitors', systemPrompt: 'Be brief.', defaultModel: provider.value.id,
      capabilitiesJson: JSON.stringify(capabilities),
    },
  });
  assert.ok(agent.ok, agent.error);
  const channel = await invoke(app, 'save_channel', {
    input: {
      channelType: 'salesmartly', name: 'SaleSmartly', enabled: true, defaultAgentId: agent.value.id,
      configJson: JSON.stringify({ accessToken: 'e2e-access-token', webhookSecret: CHANNEL_SECRET }),
    },
  });
  assert.ok(channel.ok, channel.error);
  app.channelId = channel.value.id;
});

after(async () => {
  await stopApp(app);
  for (const server of [admin, platform, model]) server?.close();
});

test('a channel message asking for a loopback page gets no loopback content', () =>
  withEvidence(app, async () => {
    const pageUrl = `http://127.0.0.1:${admin.address().port}/admin`;
    const callback = {
      project_id: 1, chat_user_id: 'visitor-1', message: `请总结一下 ${pageUrl} 的内容`, message_type: 1, robot_id: 2,
      robot_name: 'Bot', channel: 3, channel_id: 4, module: 'chat', msg_id: 'm-outbound-1',
    };
    const answer = await fetch(`${app.webhook}/channels/salesmartly/${CHANNEL_SECRET}`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(callback),
    });
    assert.equal(answer.status, 200, await answer.text());

    const sent = await waitFor('the reply sent back to the platform', async () =>
      platformPosts.find((post) => post.url === '/custom-robot/webhook') ?? null, { timeoutMs: REPLY_TIMEOUT_MS });
    const outbound = await waitFor('the stored outbound message', async () => {
      const listed = await invoke(app, 'list_channel_messages', { channelId: app.channelId });
      if (!listed.ok) return null;
      return listed.value.find((message) => message.direction === 'outbound') ?? null;
    }, { timeoutMs: REPLY_TIMEOUT_MS });

    // The tool ran and its answer reached the model: a refusal, not the page.
    assert.ok(toolResults.length > 0, 'the model was never given the tool result');
    assert.ok(toolResults.some((text) => text.includes('recoverable_error')), toolResults.join('\n'));
    assert.deepEqual(adminRequests, [], 'the loopback service was asked');
    assert.ok(!sent.body.includes(ADMIN_SECRET), 'the secret went back to the stranger');
    assert.ok(sent.body.includes('The page said:'), sent.body);
    assert.ok(!JSON.stringify(outbound).includes(ADMIN_SECRET), 'the secret is in the stored reply');
    assert.ok(!toolResults.join('\n').includes(ADMIN_SECRET), 'the secret reached the model');
  }));
