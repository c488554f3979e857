// Personal-WeChat worker: long-polls the iLink bot interface with the bot
// token of the logged-in account, forwards each private message (text and
// attachments) to the program's local webhook, sends the program's reply back
// through iLink and reports a reply it could not deliver. The poll cursor and
// the replies already sent survive between runs, in a small JSON state file.
// Addresses come in the environment, the two tokens on standard input
// (secret-handover.cjs); the build bundles the two files into one.
import { promises as fs } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import crypto from 'node:crypto';
import { readHandover } from './secret-handover.cjs';

// First of all: the bot token and the worker token wait on standard input.
const secrets = readHandover();

const DEFAULT_API_BASE_URL = 'https://ilinkai.weixin.qq.com/ilink/bot';
const DEFAULT_CDN_BASE_URL = 'https://novac2c.cdn.weixin.qq.com/c2c';
const DEFAULT_MAX_ATTACHMENT_BYTES = 52428800;
const MAX_ATTACHMENTS = 8;
const WEBHOOK_ROUTE = '/channels/wechat-personal';
// One post is one JSON text, and a JavaScript string holds at most about
// 512 Mi characters: the files of one message are sent together only up to
// this much Base64.
const MAX_FORWARD_DATA_CHARS = 480000000;
// A message the program refuses outright (a 4xx answer) is offered again
// with its batch this many times, then left out so it cannot hold back every
// later message of the account.
const MAX_REFUSALS = 3;
// The program answers a message once its reply exists, and stops a reply
// that takes longer than ten minutes; the wait here is longer, with room for
// a message of the same conversation answered first. A post that outlives it
// fails the round: the batch is polled again and the program answers the
// message sent again with the reply it kept, so no reply is lost.
const PROGRAM_ANSWER_TIMEOUT_MS = 15 * 60 * 1000;
// Replies already sent are remembered for this many messages, so that one
// polled again after a failed round is not sent to the user twice. They are
// kept in the state file beside the cursor: a worker started again (the
// program ended, and this worker with it) polls again the batch whose cursor
// it had not saved yet, and must know which of its replies already went out.
const MAX_REMEMBERED_REPLIES = 1000;

function requiredEnv(key) {
  const value = (process.env[key] ?? '').trim();
  if (!value) {
    console.error(`missing required environment variable: ${key}`);
    process.exit(2);
  }
  return value;
}

const botToken = secrets.required('botToken');
const apiBaseUrl = ((process.env.WECHAT_PERSONAL_API_BASE_URL ?? '').trim() || DEFAULT_API_BASE_URL).replace(/\/+$/, '');
const cdnBaseUrl = ((process.env.WECHAT_PERSONAL_CDN_BASE_URL ?? '').trim() || DEFAULT_CDN_BASE_URL).replace(/\/+$/, '');
const stateFile = (process.env.WECHAT_PERSONAL_STATE_FILE ?? '').trim();
const maxAttachmentText = (process.env.WECHAT_PERSONAL_MAX_ATTACHMENT_BYTES ?? '').trim();
const parsedMax = Number(maxAttachmentText);
const maxAttachmentBytes = maxAttachmentText && Number.isFinite(parsedMax) && parsedMax > 0 ? parsedMax : DEFAULT_MAX_ATTACHMENT_BYTES;
// The local routes only answer requests that carry this launch's token.
const workerToken = secrets.optional('workerToken');
const webhookUrl = requiredEnv('VELTRIN_WECHAT_PERSONAL_WEBHOOK_URL');
// Tests shorten the wait for the program's answer.
const answerTimeoutText = (process.env.VELTRIN_PROGRAM_ANSWER_TIMEOUT_MS ?? '').trim();
const parsedAnswerTimeout = Number(answerTimeoutText);
const programAnswerTimeoutMs = answerTimeoutText && Number.isFinite(parsedAnswerTimeout) && parsedAnswerTimeout > 0
  ? parsedAnswerTimeout
  : PROGRAM_ANSWER_TIMEOUT_MS;
const deliveryUrl = webhookUrl.endsWith(WEBHOOK_ROUTE)
  ? webhookUrl.slice(0, -WEBHOOK_ROUTE.length) + WEBHOOK_ROUTE + '/delivery'
  : webhookUrl;

let state = {};

async function loadState() {
  if (!stateFile) return {};
  try {
    const parsed = JSON.parse(await fs.readFile(stateFile, 'utf8'));
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// The state holds the poll cursor: a cut write would lose it, so it goes to
// a temporary file first and replaces the old one whole by a rename. A stop
// waits for a write under way (see shutdown).
let pendingSave = Promise.resolve();

async function writeStateFile() {
  await fs.mkdir(path.dirname(stateFile), { recursive: true });
  const temporary = `${stateFile}.${process.pid}.tmp`;
  try {
    await fs.writeFile(temporary, JSON.stringify(state, null, 2), { mode: 0o600 });
    await fs.rename(temporary, stateFile);
  } catch (error) {
    await fs.rm(temporary, { force: true }).catch(() => {});
    throw error;
  }
}

function saveState() {
  if (!stateFile) return Promise.resolve();
  const saving = pendingSave.catch(() => {}).then(writeStateFile);
  pendingSave = saving;
  return saving;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function stringValue(value) {
  if (value === null || value === undefined || typeof value === 'object') return '';
  return String(value).trim();
}

function truncate(value, limit) {
  const text = String(value ?? '').replace(/\s+/g, ' ');
  return text.length > limit ? text.slice(0, limit) + '...' : text;
}

function formatError(error) {
  return error && error.message ? error.message : String(error);
}

function isSet(value) {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== '';
}

// First-set: the first key whose value is set, as text.
function firstSet(object, keys) {
  if (!object || typeof object !== 'object') return '';
  for (const key of keys) {
    if (isSet(object[key])) return stringValue(object[key]);
  }
  return '';
}

function valueAtPath(object, pathText) {
  let current = object;
  for (const key of pathText.split('.')) {
    if (!current || typeof current !== 'object') return undefined;
    current = current[key];
  }
  return current;
}

// First-text over candidates, then paths.
function firstStringAtPaths(candidates, paths) {
  for (const candidate of candidates) {
    for (const p of paths) {
      const text = stringValue(valueAtPath(candidate, p));
      if (text) return text;
    }
  }
  return '';
}

function firstNumberAtPaths(candidates, paths) {
  const text = firstStringAtPaths(candidates, paths);
  if (!text) return null;
  const number = Number(text);
  return Number.isFinite(number) ? number : null;
}

function firstNumber(object, keys) {
  if (!object || typeof object !== 'object') return null;
  for (const key of keys) {
    const value = object[key];
    if (typeof value === 'number' && Number.isFinite(value)) return value;
    if (typeof value === 'string' && value.trim() && Number.isFinite(Number(value))) return Number(value);
  }
  return null;
}

function itemType(item) {
  for (const key of ['type', 'item_type', 'itemType', 'message_type', 'messageType']) {
    if (item[key] !== undefined && item[key] !== null) return item[key];
  }
  return undefined;
}

function isTextItem(item) {
  const type = itemType(item);
  return type === 1 || type === 'TEXT';
}

function isVoiceItem(item) {
  const type = itemType(item);
  return type === 3 || type === 'VOICE';
}

function isNonTextItem(item) {
  return item && typeof item === 'object' && !isTextItem(item) && !isVoiceItem(item);
}

function safeItemShape(item) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) return 'non_object';
  const type = stringValue(itemType(item)) || 'unknown';
  const keys = Object.keys(item)
    .filter((key) => !/token|authorization|cookie|secret|url/i.test(key))
    .sort()
    .slice(0, 18);
  return `type=${type} keys=${keys.join(',')}`;
}

const FILE_NAME_PATHS = ['file_name', 'fileName', 'name', 'title', 'display_name'];
const URL_PATHS = ['url', 'download_url', 'downloadUrl', 'file_url', 'fileUrl', 'media_url', 'mediaUrl', 'cdn_url', 'cdnUrl', 'media.url', 'media.download_url', 'media.downloadUrl'];
const EQP_PATHS = ['encrypt_query_param', 'encryptQueryParam', 'encrypted_query_param', 'encryptedQueryParam', 'media.encrypt_query_param', 'media.encryptQueryParam', 'media.encrypted_query_param', 'media.encryptedQueryParam'];
const AES_PATHS = ['aes_key', 'aesKey', 'aeskey', 'media.aes_key', 'media.aesKey', 'media.aeskey'];
const FILE_ID_PATHS = ['file_id', 'fileId', 'fileid', 'file_key', 'fileKey', 'filekey', 'media_id', 'mediaId', 'mediaid', 'resource_id', 'resourceId', 'attach_id', 'attachId', 'id'];
const TEXT_PATHS = ['text', 'ocr_text', 'ocrText', 'summary'];
const MIME_PATHS = ['mime_type', 'mimeType', 'content_type', 'contentType'];
const SIZE_PATHS = ['size', 'len', 'length', 'file_size', 'fileSize', 'size_bytes', 'sizeBytes', 'rawsize', 'media.size', 'media.len'];
const CANDIDATE_KEYS = ['file_item', 'fileItem', 'image_item', 'imageItem', 'video_item', 'videoItem', 'attachment', 'file', 'media'];
const MESSAGE_ATTACHMENT_KEYS = [...CANDIDATE_KEYS, 'download_url', 'downloadUrl', 'file_url', 'fileUrl', 'media_url', 'mediaUrl', 'encrypt_query_param', 'encryptQueryParam'];

function normalizeAttachmentKind(item, candidates) {
  const typeText = stringValue(itemType(item)).toLowerCase();
  const hasImageUrl = candidates.some((c) => stringValue(c.image_url) || stringValue(c.imageUrl));
  if (typeText.includes('image') || hasImageUrl) return 'image';
  if (typeText.includes('video')) return 'video';
  if (typeText.includes('file') || typeText.includes('attach')) return 'file';
  if (typeText && typeText !== '0') return typeText;
  return 'file';
}

function inferredFileName(url, fileId) {
  if (url) {
    try {
      const parsed = new URL(url);
      const segments = parsed.pathname.split('/').filter(Boolean);
      if (segments.length) return decodeURIComponent(segments[segments.length - 1]);
    } catch {
      // not an absolute URL, or undecodable: fall through
    }
  }
  return fileId || '未命名文件';
}

function hasAttachmentFields(attachment) {
  return Boolean(attachment.fileName || attachment.url || attachment.fileId || attachment.text || attachment.encryptedQueryParam);
}

function attachmentFromItem(item) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) return null;
  if (isTextItem(item) || isVoiceItem(item)) return null;
  const candidates = CANDIDATE_KEYS.map((key) => item[key]).filter((c) => c && typeof c === 'object' && !Array.isArray(c));
  candidates.push(item);
  const url = firstStringAtPaths(candidates, URL_PATHS);
  const fileId = firstStringAtPaths(candidates, FILE_ID_PATHS);
  const found = {
    fileName: firstStringAtPaths(candidates, FILE_NAME_PATHS),
    url,
    encryptedQueryParam: firstStringAtPaths(candidates, EQP_PATHS),
    aesKey: firstStringAtPaths(candidates, AES_PATHS),
    fileId,
    text: firstStringAtPaths(candidates, TEXT_PATHS),
  };
  if (!hasAttachmentFields(found)) return null;
  return {
    kind: normalizeAttachmentKind(item, candidates),
    fileName: found.fileName || inferredFileName(url, fileId),
    mimeType: firstStringAtPaths(candidates, MIME_PATHS),
    sizeBytes: firstNumberAtPaths(candidates, SIZE_PATHS),
    url,
    fileId: fileId || null,
    encryptedQueryParam: found.encryptedQueryParam || null,
    aesKey: found.aesKey || null,
    text: found.text || null,
  };
}

function messageItems(message) {
  if (Array.isArray(message.item_list)) return message.item_list;
  if (Array.isArray(message.itemList)) return message.itemList;
  return [];
}

function extractMessageText(message) {
  const texts = [];
  for (const item of messageItems(message)) {
    if (!item || typeof item !== 'object') continue;
    let text = '';
    if (isTextItem(item)) text = firstSet(item.text_item, ['text']) || firstSet(item.textItem, ['text']);
    else if (isVoiceItem(item)) text = firstSet(item.voice_item, ['text']) || firstSet(item.voiceItem, ['text']);
    text = text.trim();
    if (text) texts.push(text);
  }
  const joined = texts.join('\n').trim();
  return joined || firstSet(message, ['text', 'content']);
}

function extractMessageAttachments(message) {
  const attachments = [];
  for (const item of messageItems(message)) {
    const attachment = attachmentFromItem(item);
    if (attachment) {
      attachments.push(attachment);
      if (!attachment.url && !attachment.encryptedQueryParam) {
        console.log(`recognized attachment without download fields: ${safeItemShape(item)}`);
      }
    } else if (isNonTextItem(item)) {
      console.log(`unrecognized non-text item: ${safeItemShape(item)}`);
    }
  }
  if (MESSAGE_ATTACHMENT_KEYS.some((key) => isSet(message[key]))) {
    const own = attachmentFromItem(message);
    if (own && !(own.fileId && attachments.some((a) => a.fileId && a.fileId === own.fileId))) attachments.push(own);
  }
  return attachments.slice(0, MAX_ATTACHMENTS);
}

function attachmentName(attachment) {
  return attachment.fileName || attachment.fileId || 'unnamed';
}

function decodeMediaAesKey(aesKey) {
  const isHex32 = (text) => /^[0-9a-fA-F]{32}$/.test(text);
  const decoded = Buffer.from(aesKey, 'base64');
  if (decoded.length === 16) return decoded;
  if (decoded.length === 32 && isHex32(decoded.toString('ascii'))) return Buffer.from(decoded.toString('ascii'), 'hex');
  if (isHex32(aesKey)) return Buffer.from(aesKey, 'hex');
  throw new Error('invalid media AES key');
}

async function downloadAndDecryptMedia(attachment) {
  const url = `${cdnBaseUrl}/download?encrypted_query_param=${encodeURIComponent(attachment.encryptedQueryParam)}`;
  const response = await fetch(url);
  if (!response.ok) throw new Error(`CDN download HTTP ${response.status}`);
  const declared = Number(response.headers.get('content-length'));
  if (Number.isFinite(declared) && declared > maxAttachmentBytes) throw new Error(`file too large: ${response.headers.get('content-length')} bytes`);
  const body = Buffer.from(await response.arrayBuffer());
  if (body.length > maxAttachmentBytes) throw new Error(`file too large: ${body.length} bytes`);
  const key = decodeMediaAesKey(attachment.aesKey);
  const decipher = crypto.createDecipheriv('aes-128-ecb', key, null);
  return Buffer.concat([decipher.update(body), decipher.final()]);
}

// Leaves out the data of the last files until the rest fits into one post;
// the program still learns of each left-out file by its name.
function fitAttachmentsIntoOnePost(attachments) {
  let total = attachments.reduce((sum, a) => sum + (a.dataBase64 ? a.dataBase64.length : 0), 0);
  for (let i = attachments.length - 1; i >= 0 && total > MAX_FORWARD_DATA_CHARS; i -= 1) {
    const attachment = attachments[i];
    if (!attachment.dataBase64) continue;
    total -= attachment.dataBase64.length;
    delete attachment.dataBase64;
    attachment.downloadError = 'left out: the files of this message exceed what one post can carry';
    console.error(`attachment left out: ${attachmentName(attachment)} error=${attachment.downloadError}`);
  }
}

async function hydrateMessageAttachments(attachments) {
  for (const attachment of attachments) {
    if (attachment.dataBase64 || !attachment.encryptedQueryParam || !attachment.aesKey) continue;
    try {
      const data = await downloadAndDecryptMedia(attachment);
      attachment.dataBase64 = data.toString('base64');
      if (!attachment.sizeBytes) attachment.sizeBytes = data.length;
      attachment.url = '';
      console.log(`attachment downloaded: ${attachmentName(attachment)} bytes=${data.length}`);
    } catch (error) {
      attachment.downloadError = formatError(error);
      console.error(`attachment download failed: ${attachmentName(attachment)} error=${formatError(error)}`);
    }
  }
}

function randomWechatUin() {
  const value = crypto.randomBytes(4).readUInt32BE(0);
  return Buffer.from(String(value)).toString('base64');
}

function generateClientId() {
  return `veltrin-wechat-${Date.now()}-${crypto.randomBytes(6).toString('hex')}`;
}

function summarizeIlinkResponse(body) {
  const code = firstNumber(body, ['ret', 'errcode', 'error_code', 'code']);
  const message = firstSet(body, ['errmsg', 'err_msg', 'error_message', 'message']);
  return { code: code ?? 0, message };
}

function ensureIlinkSuccess(endpoint, body) {
  const { code, message } = summarizeIlinkResponse(body);
  if (code === 0) return;
  let text = `iLink ${endpoint} business error ${code}`;
  if (message) text += `: ${message}`;
  text += `; response=${truncate(JSON.stringify(body), 360)}`;
  throw new Error(text);
}

async function ilinkPost(endpoint, fields, { checkResult = true } = {}) {
  const response = await fetch(`${apiBaseUrl}/${endpoint}`, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      AuthorizationType: 'ilink_bot_token',
      Authorization: `Bearer ${botToken}`,
      'X-WECHAT-UIN': randomWechatUin(),
      'iLink-App-Id': 'bot',
      'iLink-App-ClientVersion': '132099',
    },
    body: JSON.stringify({ ...fields, base_info: { channel_version: '2.0.0' } }),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`iLink ${endpoint} HTTP ${response.status}: ${text}`);
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(`iLink ${endpoint} returned non-JSON response: ${truncate(text, 240)}`);
  }
  if (checkResult) ensureIlinkSuccess(endpoint, body);
  return body;
}

function localHeaders() {
  const headers = { 'content-type': 'application/json' };
  if (workerToken) headers['X-Veltrin-Worker-Token'] = workerToken;
  return headers;
}

// The program answered, and refused the message itself; time-outs and rate
// limits are not refusals.
class RefusedByProgram extends Error {}

function isRefusal(status) {
  return status >= 400 && status < 500 && status !== 408 && status !== 429;
}

// One post to the program's local route, answered within `timeoutMs` or
// failed. Node's fetch gives up on a silent answer after its own five
// minutes, which a long reply can outlast; this wait is ours.
function postLocal(url, payload, timeoutMs) {
  return new Promise((resolve, reject) => {
    const body = Buffer.from(JSON.stringify(payload));
    const request = http.request(url, { method: 'POST', headers: { ...localHeaders(), 'content-length': body.length } }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        clearTimeout(timer);
        resolve({ status: response.statusCode ?? 0, text: Buffer.concat(chunks).toString('utf8') });
      });
      response.on('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
    });
    const timer = setTimeout(() => request.destroy(new Error(`local webhook gave no answer within ${timeoutMs} ms`)), timeoutMs);
    request.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    request.end(body);
  });
}

async function forwardToVeltrin(payload) {
  const response = await postLocal(webhookUrl, payload, programAnswerTimeoutMs);
  const text = response.text;
  if (response.status < 200 || response.status > 299) {
    const message = `local webhook returned HTTP ${response.status}: ${text}`;
    throw isRefusal(response.status) ? new RefusedByProgram(message) : new Error(message);
  }
  try {
    return JSON.parse(text);
  } catch {
    return { status: 'error', reason: text };
  }
}

async function reportDelivery(update) {
  try {
    await fetch(deliveryUrl, { method: 'POST', headers: localHeaders(), body: JSON.stringify(update) });
  } catch (error) {
    console.error(`delivery status report failed: ${formatError(error)}`);
  }
}

async function sendText(toUserId, contextToken, text) {
  return ilinkPost('sendmessage', {
    msg: {
      from_user_id: '',
      to_user_id: toUserId,
      client_id: generateClientId(),
      message_type: 2,
      message_state: 2,
      context_token: contextToken,
      item_list: [{ type: 1, text_item: { text } }],
    },
  });
}

async function handleMessage(message) {
  if (!message || typeof message !== 'object' || Array.isArray(message)) return;
  if (message.message_type === 2 || message.message_type === 'BOT') return;
  if (isSet(message.is_group) || message.chat_type === 'group' || message.conversation_type === 'group') {
    console.log('ignored group message');
    return;
  }
  const senderId = firstSet(message, ['from_user_id', 'fromUserId', 'sender_id', 'senderId']);
  const contextToken = firstSet(message, ['context_token', 'contextToken']);
  const text = extractMessageText(message);
  const attachments = extractMessageAttachments(message);
  await hydrateMessageAttachments(attachments);
  fitAttachmentsIntoOnePost(attachments);
  if (!senderId || !contextToken || (!text && attachments.length === 0)) return;
  const messageId = firstSet(message, ['message_id', 'messageId', 'seq']) || String(Date.now());
  const conversationId = firstSet(message, ['session_id', 'sessionId']) || senderId;
  const payload = {
    externalMessageId: messageId,
    externalConversationId: conversationId,
    senderId,
    senderName: firstSet(message, ['sender_name', 'senderName', 'nickname', 'name']),
    conversationType: 'private',
    content: text,
    attachments,
  };
  console.log(`inbound private message: sender_id=${senderId} conversation_id=${conversationId} external_message_id=${messageId} content_chars=${text.length} attachment_count=${attachments.length} content_preview=${truncate(text, 80)}`);
  if (attachments.length) {
    const entries = attachments.map((a) => `${a.kind || 'file'}:${truncate(attachmentName(a), 48)}:${a.sizeBytes ?? 0}`);
    console.log(`inbound attachments: ${entries.join(', ')}`);
  }
  const answer = await forwardRefusingAtMost(payload);
  if (!answer) return;
  if (answer?.status !== 'success' || !stringValue(answer?.replyContent)) {
    console.log(`message processed without reply: status=${answer?.status ?? 'unknown'} reason=${answer?.reason ?? ''}`);
    return;
  }
  const key = `${conversationId}\u0000${messageId}`;
  if (delivered.has(key)) {
    console.log(`reply already sent: external_message_id=${messageId} outbound_message_id=${answer.outboundMessageId ?? ''}`);
    return;
  }
  const reply = String(answer.replyContent);
  try {
    const result = await sendText(senderId, contextToken, reply);
    await rememberDelivered(key);
    let ilink = 'ok';
    if (result && typeof result === 'object') {
      const { code, message: resultMessage } = summarizeIlinkResponse(result);
      ilink = `code=${code}` + (resultMessage ? ` message=${truncate(resultMessage, 80)}` : '');
    }
    console.log(`reply sent: inbound_message_id=${answer.inboundMessageId ?? ''} outbound_message_id=${answer.outboundMessageId ?? ''} sender_id=${senderId} iLink=${ilink} reply_chars=${reply.length} reply_preview=${truncate(reply, 80)}`);
  } catch (error) {
    console.error(`reply send failed: inbound_message_id=${answer.inboundMessageId ?? ''} outbound_message_id=${answer.outboundMessageId ?? ''} sender_id=${senderId} error=${formatError(error)}`);
    if (answer.outboundMessageId) {
      await reportDelivery({ outboundMessageId: answer.outboundMessageId, status: 'error', error: formatError(error) });
    }
  }
}

const refusals = new Map();
const delivered = new Set();

// A failed write only costs the memory of this reply after a restart: the
// reply itself went out, and the round goes on.
async function rememberDelivered(key) {
  delivered.add(key);
  if (delivered.size > MAX_REMEMBERED_REPLIES) delivered.delete(delivered.values().next().value);
  state.deliveredReplies = [...delivered];
  try {
    await saveState();
  } catch (error) {
    console.error(`sent replies not saved: ${formatError(error)}`);
  }
}

function recallDelivered() {
  const kept = Array.isArray(state.deliveredReplies) ? state.deliveredReplies : [];
  for (const key of kept.slice(-MAX_REMEMBERED_REPLIES)) {
    if (typeof key === 'string') delivered.add(key);
  }
}

// Posts the message; a refusal fails the round (the batch is offered again)
// until the message was refused MAX_REFUSALS times, then it is left out and
// nothing is answered.
async function forwardRefusingAtMost(payload) {
  const key = `${payload.externalConversationId}\u0000${payload.externalMessageId}`;
  try {
    const answer = await forwardToVeltrin(payload);
    refusals.delete(key);
    return answer;
  } catch (error) {
    if (!(error instanceof RefusedByProgram)) throw error;
    const count = (refusals.get(key) ?? 0) + 1;
    if (count < MAX_REFUSALS) {
      refusals.set(key, count);
      throw error;
    }
    refusals.delete(key);
    console.error(`message left out after ${count} refusals: external_message_id=${payload.externalMessageId} error=${formatError(error)}`);
    return null;
  }
}

async function pollOnce() {
  const answer = await ilinkPost('getupdates', { get_updates_buf: state.getUpdatesBuf ?? '' }, { checkResult: false });
  if (answer?.errcode === -14 || answer?.ret === -14) {
    state.getUpdatesBuf = '';
    await saveState();
    console.error('session expired, please scan QR code again');
    await sleep(5000);
    return;
  }
  ensureIlinkSuccess('getupdates', answer);
  const messages = Array.isArray(answer.msgs) ? answer.msgs : [];
  for (const message of messages) await handleMessage(message);
  // The cursor moves past a batch only once the program took every message
  // in it: a round that fails on the way polls the same batch again, and the
  // messages already taken come back as duplicates the program ignores.
  if (typeof answer.get_updates_buf === 'string') {
    state.getUpdatesBuf = answer.get_updates_buf;
    await saveState();
  }
  const timeout = typeof answer.longpolling_timeout_ms === 'number' && answer.longpolling_timeout_ms ? answer.longpolling_timeout_ms : 1000;
  if (messages.length === 0 && timeout < 1000) await sleep(1000);
}

async function main() {
  for (;;) {
    try {
      await pollOnce();
    } catch (error) {
      console.error(`poll failed: ${formatError(error)}`);
      await sleep(3000);
    }
  }
}

// The program gives its children a short grace after SIGTERM before it
// kills them; a state write under way is let finish within it.
const SHUTDOWN_SAVE_WAIT_MS = 1000;

let stopping = false;

async function shutdown() {
  if (stopping) return;
  stopping = true;
  console.log('stopping');
  await Promise.race([pendingSave.catch(() => {}), sleep(SHUTDOWN_SAVE_WAIT_MS)]);
  process.exit(0);
}

state = await loadState();
recallDelivered();
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
console.log('worker ready');
main().catch((error) => {
  console.error(`startup failed: ${formatError(error)}`);
  process.exit(1);
});
