#!/usr/bin/env node
// Fake remote-configuration API and geolocation endpoints for the engine's control plane.
//
//   node fake-control-servers.js --cert server.pem --key server.key --api-key-file key.txt \
//        --sites remote,exit,geo1,geo2,geo3,geo4,geo5 [--log requests.jsonl]
//
// Each site is one HTTPS listener on 127.0.0.1 (HTTP/2 offered, HTTP/1.1 accepted). A plain
// HTTP control listener on 127.0.0.1 takes POST /state (a JSON object merged into the state),
// GET /state and GET /log (every request so far: site, method, url, HTTP version, raw headers,
// the client's port, and whether the client went away before the answer). Once listening, one JSON line
// {"ready":true,"ports":{site:port},"control":port} goes to standard output.
//
// State (all optional):
//   nodes:    {status, code, message, rows, form}        POST /api/proxy/list-v2-node
//   appnames: {status, code, message, whitelist, version, form, hang}
//   domains:  {status, code, message, whitelist, version, form, hang}
//   exit:     {status, body}                             GET /ip.json on site "exit"
//   geo:      {<site>: {status, body, delayMs, hang, waitFor: [sites]}}   GET on geo sites, any path
// A whitelist request that carries the held version is answered with "whitelist": null.
// "form" shapes the encrypted body: "padded" (default), "unpadded", "jsonstring", "plain"
// (not encrypted) or "garbage". Uses node's built-in modules only.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');

function arg(name, def) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : def;
}

const cert = fs.readFileSync(arg('cert'));
const key = fs.readFileSync(arg('key'));
const apiKey = fs.readFileSync(arg('api-key-file'), 'utf8').trim();
const sites = arg('sites', 'remote,exit,geo1,geo2,geo3,geo4,geo5').split(',');
const logFile = arg('log');

const state = {
  nodes: { rows: [] },
  appnames: { whitelist: null, version: 0 },
  domains: { whitelist: null, version: 0 },
  exit: { status: 200, body: { country_code: 'CN' } },
  geo: {},
};
const requests = [];

// The response key: SHA-256 over the key's bytes reversed, then in order.
function responseKey() {
  const k = Buffer.from(apiKey, 'utf8');
  return crypto.createHash('sha256').update(Buffer.concat([Buffer.from(k).reverse(), k])).digest();
}

function seal(plaintext, form) {
  if (form === 'plain') return plaintext;
  if (form === 'garbage') return 'not!base64';
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', responseKey(), nonce);
  const sealed = Buffer.concat([nonce, c.update(plaintext, 'utf8'), c.final(), c.getAuthTag()]);
  const raw = sealed.toString('base64url');
  if (form === 'unpadded') return raw;
  const padded = raw + '='.repeat((4 - (raw.length % 4)) % 4);
  if (form === 'jsonstring') return JSON.stringify(raw);
  return padded;
}

function answerWhitelist(res, plan, query) {
  if (plan.hang) return;
  const held = query.get('version');
  const unchanged = held !== null && Number(held) === plan.version && plan.version > 0;
  const doc = {
    code: plan.code || 0,
    message: plan.message || 'ok',
    data: { whitelist: unchanged ? null : plan.whitelist, version: plan.version },
  };
  send(res, plan.status || 200, seal(JSON.stringify(doc), plan.form));
}

function send(res, status, body) {
  if (res.destroyed || res.writableEnded) return;
  res.writeHead(status, { 'content-type': 'text/plain' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function record(site, req, res) {
  const entry = {
    site,
    method: req.method,
    url: req.url,
    httpVersion: req.httpVersion,
    headers: req.rawHeaders,
    peerPort: req.socket.remotePort,
    aborted: false,
  };
  requests.push(entry);
  let closed = false;
  const onClose = () => {
    if (closed) return;
    closed = true;
    if (!res.writableFinished) entry.aborted = true;
    if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
  };
  res.on('close', onClose);
  req.on('aborted', onClose);
  // The compatibility layer of HTTP/2 may not pass the stream's end on to the response.
  if (req.stream) req.stream.on('close', onClose);
  else req.socket.on('close', onClose);
}

function handle(site, req, res) {
  record(site, req, res);
  const url = new URL(req.url, 'https://fake');
  const q = url.searchParams;
  if (site.startsWith('geo')) {
    const plan = state.geo[site] || { status: 404, body: 'no answer configured' };
    if (plan.hang) return;
    const answer = () => setTimeout(() => send(res, plan.status || 200, plan.body), plan.delayMs || 0);
    // "waitFor": answer only once every named site has had a request.
    const pending = () => (plan.waitFor || []).some((w) => !requests.some((r) => r.site === w));
    const check = () => (pending() ? setTimeout(check, 10) : answer());
    check();
    return;
  }
  if (site === 'exit' && url.pathname === '/ip.json') {
    return send(res, state.exit.status || 200, state.exit.body);
  }
  if (site === 'remote') {
    if (url.pathname === '/api/proxy/list-v2-node' && req.method === 'POST') {
      const s = state.nodes;
      const doc = { code: s.code || 0, data: s.rows, message: s.message || 'ok' };
      return send(res, s.status || 200, seal(JSON.stringify(doc), s.form));
    }
    if (url.pathname === '/api/proxy/get-appname-whitelist') return answerWhitelist(res, state.appnames, q);
    if (url.pathname === '/api/proxy/get-app-domain-whitelist') return answerWhitelist(res, state.domains, q);
  }
  send(res, 404, 'not found');
}

function merge(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (v && typeof v === 'object' && !Array.isArray(v) && into[k] && typeof into[k] === 'object' &&
        !Array.isArray(into[k]) && k !== 'body' && k !== 'whitelist') {
      merge(into[k], v);
    } else {
      into[k] = v;
    }
  }
}

function control(req, res) {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    res.setHeader('content-type', 'application/json');
    if (req.method === 'POST' && req.url === '/state') {
      try {
        merge(state, JSON.parse(body || '{}'));
      } catch (e) {
        res.statusCode = 400;
        return res.end(JSON.stringify({ error: String(e) }));
      }
      return res.end('{}');
    }
    if (req.url === '/state') return res.end(JSON.stringify(state));
    if (req.url === '/log') return res.end(JSON.stringify(requests));
    res.statusCode = 404;
    res.end('{}');
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const ports = {};
  for (const site of sites) {
    const s = http2.createSecureServer({ cert, key, allowHTTP1: true }, (req, res) => handle(site, req, res));
    ports[site] = await listen(s);
  }
  const controlPort = await listen(http.createServer(control));
  process.stdout.write(JSON.stringify({ ready: true, ports, control: controlPort }) + '\n');
})();

process.on('SIGTERM', () => process.exit(0));
