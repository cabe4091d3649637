// A stand-in for the platform's REST services on 127.0.0.1, for local runs of the service:
// GET /table/data/<worksheet> answers with that worksheet's records from a JSON file
// ({"<worksheet>": [records]}); every other request gets {}. Each request is printed on stderr.
//
//   node tools/rest-double/server.js --port 18060 --records examples/records.json
'use strict';
const http = require('http');
const fs = require('fs');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(option('--port', '0'));
const recordsFile = option('--records', '');
const records = recordsFile ? JSON.parse(fs.readFileSync(recordsFile, 'utf8')) : {};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const match = /^\/table\/data\/([^/]+)$/.exec(url.pathname);
  let body = {};
  if (req.method === 'GET' && match) {
    body = records[decodeURIComponent(match[1])] || [];
  }
  process.stderr.write(`rest-double: ${req.method} ${url.pathname} query=${url.searchParams.get('query') || ''}` +
                       ` project=${req.headers['x-request-project'] || ''}\n`);
  res.writeHead(200, {'Content-Type': 'application/json'});
  res.end(JSON.stringify(body));
});
server.listen(port, '127.0.0.1', () => {
  console.log(`rest-double listening on 127.0.0.1:${server.address().port}`);
});
