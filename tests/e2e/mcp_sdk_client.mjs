// Talks to `zkt mcp` the way agents do: through the protocol's official
// TypeScript client over standard input and output. Prints one JSON line
// with what it saw; the gtest that starts it checks that line.
// Usage: node mcp_sdk_client.mjs <sdk folder> <zkt> <allowed folder>
import { pathToFileURL } from 'node:url';

const [, , sdkDir, zkt, allowed] = process.argv;
const base = `${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/`;
const { Client } = await import(pathToFileURL(`${base}client/index.js`).href);
const { StdioClientTransport } = await import(pathToFileURL(`${base}client/stdio.js`).href);

const transport = new StdioClientTransport({ command: zkt, args: ['mcp', '--allow', allowed], stderr: 'pipe' });
const client = new Client({ name: 'zkt-e2e', version: '1.0.0' });
await client.connect(transport);

const out = {};
out.server = client.getServerVersion();
out.instructionLines = (client.getInstructions() ?? '').split('\n').length;
out.tools = (await client.listTools()).tools.map((tool) => tool.name);
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError, summary: result.content[0].text, answer: result.structuredContent };
};
out.sources = await call('zkt_sources', {});
out.search = await call('zkt_search', { source: 'app.log.tnkz', stages: [{ grep: 'ERROR' }], limit: 2 });
out.next = await call('zkt_next', { cursor: out.search.answer.nextCursor });
out.count = await call('zkt_count', { source: 'app.log.tnkz', stages: [{ grep: 'job' }], key: 'job=(\\d)' });
out.refused = await call('zkt_search', { source: '../outside.tnkz', stages: [{ grep: 'x' }] });
await client.close();
console.log(JSON.stringify(out));
