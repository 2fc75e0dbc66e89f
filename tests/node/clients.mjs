// Drives orvex_serve with the official client libraries: a whole and a
// streamed chat in each dialect, reading the text, the stop reason and the
// usage counts.  node clients.mjs PORT EXPECTED_TEXT
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const [port, expected] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'none', maxRetries: 0, timeout: 120000 });
const anthropic = new Anthropic({ baseURL: base, apiKey: 'none', maxRetries: 0, timeout: 120000 });
const messages = [{ role: 'user', content: 'Hello' }];

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}: ${JSON.stringify(detail)}`);
  }
}

async function step(name, fn) {
  try {
    await fn();
  } catch (e) {
    check(name, false, String(e && e.stack ? e.stack : e));
  }
}

await step('openai whole', async () => {
  const r = await openai.chat.completions.create({ model: 'orvex', messages });
  const c = r.choices[0];
  check('openai whole text', c.message.content === expected, c.message.content);
  check('openai whole role', c.message.role === 'assistant', c.message.role);
  check('openai whole finish', c.finish_reason === 'stop', c.finish_reason);
  check('openai whole usage', r.usage.prompt_tokens > 0 && r.usage.completion_tokens > 0 &&
        r.usage.total_tokens === r.usage.prompt_tokens + r.usage.completion_tokens, r.usage);
});

await step('openai stream', async () => {
  const s = await openai.chat.completions.create({ model: 'orvex', messages, stream: true });
  let text = '';
  let finish = null;
  let chunks = 0;
  for await (const ch of s) {
    chunks++;
    const c = ch.choices[0];
    if (c && c.delta && c.delta.content) text += c.delta.content;
    if (c && c.finish_reason) finish = c.finish_reason;
  }
  check('openai stream text', text === expected, text);
  check('openai stream finish', finish === 'stop', finish);
  check('openai stream chunks', chunks > 1, chunks);
});

await step('openai budget', async () => {
  const r = await openai.chat.completions.create({ model: 'orvex', messages, max_tokens: 2 });
  check('openai budget finish', r.choices[0].finish_reason === 'length', r.choices[0].finish_reason);
  check('openai budget usage', r.usage.completion_tokens === 2, r.usage);
});

await step('anthropic whole', async () => {
  const m = await anthropic.messages.create({ model: 'orvex', max_tokens: 64, messages });
  check('anthropic whole text', m.content.length === 1 && m.content[0].type === 'text' &&
        m.content[0].text === expected, m.content);
  check('anthropic whole stop', m.stop_reason === 'end_turn', m.stop_reason);
  check('anthropic whole usage', m.usage.input_tokens > 0 && m.usage.output_tokens > 0, m.usage);
});

await step('anthropic stream', async () => {
  const s = anthropic.messages.stream({ model: 'orvex', max_tokens: 64, messages });
  let text = '';
  s.on('text', (t) => { text += t; });
  const m = await s.finalMessage();
  check('anthropic stream text', text === expected, text);
  check('anthropic stream final text', m.content[0] && m.content[0].text === expected, m.content);
  check('anthropic stream stop', m.stop_reason === 'end_turn', m.stop_reason);
  check('anthropic stream usage', m.usage.input_tokens > 0 && m.usage.output_tokens > 0, m.usage);
});

await step('anthropic budget', async () => {
  const m = await anthropic.messages.create({ model: 'orvex', max_tokens: 1, messages, stream: false });
  check('anthropic budget stop', m.stop_reason === 'max_tokens', m.stop_reason);
  check('anthropic budget usage', m.usage.output_tokens === 1, m.usage);
});

await step('anthropic count', async () => {
  const c = await anthropic.messages.countTokens({ model: 'orvex', messages });
  check('anthropic count', c.input_tokens > 0, c);
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
