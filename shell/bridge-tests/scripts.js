// The generated page scripts with test tokens filled in, and the C++ tables they were made from.
'use strict';

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const env = (name) => {
  if (!process.env[name]) throw new Error(`set ${name} (ctest does)`);
  return process.env[name];
};

const TOKEN = 'test-token-0123456789';
const EVENT_TOKEN = 'event-token-9876543210';
const filled = (path) =>
  fs
    .readFileSync(path, 'utf8')
    .replace('__QUENLARK_BRIDGE_TOKEN__', TOKEN)
    .replace('__QUENLARK_EVENT_TOKEN__', EVENT_TOKEN)
    .replace('__QUENLARK_VALIDATION_SLOWDOWN__', '1');

const TABLES = JSON.parse(execFileSync(env('QUENLARK_CODEGEN'), ['tables'], { encoding: 'utf8' }));

module.exports = {
  TOKEN,
  EVENT_TOKEN,
  TABLES,
  PAGE: TABLES.pageOrigins[0] + '/quenlark/index.html#/login',
  BRIDGE: filled(env('QUENLARK_BRIDGE_JS')),
  VALIDATION: filled(env('QUENLARK_VALIDATION_JS')),
};
