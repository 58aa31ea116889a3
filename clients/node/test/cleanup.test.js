'use strict';

// A parent application that is ended by a signal leaves no private folder behind: a small
// parent script runs as a child process, starts a session and is killed, early (before or
// while its helper connects) or once the session runs. It still ends by that signal, and an
// app with a listener of its own keeps its own way out.

const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {once} = require('node:events');
const {describe, test} = require('node:test');

const {HELPER, work, baseEnv, pipewireEnv, fakeHelper} = require('./support');

const TIMEOUT = {timeout: 60000};
const client = path.join(__dirname, '..');

// Connects never, and goes once its socket file is gone.
const silent = fakeHelper(
    'never-connects',
    'setInterval(() => require("node:fs").existsSync(socketPath) || process.exit(0), 10);');

/**
 * Runs a parent that starts a detect session with `helper` (prints "session" once it started
 * it, "ready" at the helper's "ready" and "ended" when the session is over), in a TMPDIR of its
 * own; `setup` is code that runs first. Resolves to the child, its TMPDIR and its lines of
 * standard output.
 */
function startParent({helper, setup = ''}) {
  const tmp = fs.mkdtempSync(path.join(work, 'parent-tmp-'));
  const env = {...pipewireEnv(fs.mkdtempSync(path.join(work, 'no-server-'))), TMPDIR: tmp};
  const script = `${setup}
const session = require(${JSON.stringify(client)}).detect(
    {helper: ${JSON.stringify(helper)}, interval: 60});
session.on('event', (e) => e.event === 'ready' && console.log('ready'));
session.exited.then(() => console.log('ended'));
session.on('error', (e) => console.log('error ' + e.message));
console.log('session');`;
  const child =
      spawn(process.execPath, ['-e', script], {env, stdio: ['ignore', 'pipe', 'inherit']});
  const lines = [];
  const waiters = [];
  let rest = '';
  child.stdout.setEncoding('utf8').on('data', (text) => {
    const parts = (rest + text).split('\n');
    rest = parts.pop();
    lines.push(...parts);
    for (const waiter of waiters.splice(0)) waiter();
  });
  const ended = once(child, 'exit').then(([code, signal]) => ({code, signal}));
  const line = async (wanted) => {
    while (!lines.includes(wanted)) {
      const more = new Promise((resolve) => waiters.push(resolve));
      if (await Promise.race([more.then(() => false), ended.then(() => true)]))
        assert.fail(`the parent ended before "${wanted}": ${JSON.stringify(lines)}`);
    }
  };
  return {child, tmp, lines, ended, line};
}

describe('a parent ended by a signal', () => {
  test('leaves nothing behind, and ends by the signal', TIMEOUT, async () => {
    const cases = [];
    for (const signal of ['SIGTERM', 'SIGINT']) {
      for (const ms of [0, 10, 50, 100]) cases.push({signal, helper: HELPER, after: ms});
      // The folder is there while the helper has not connected, however long.
      cases.push({signal, helper: silent, after: 'session'});
      // Connected: the folder went at the connection.
      cases.push({signal, helper: HELPER, after: 'ready'});
    }
    for (const {signal, helper, after} of cases) {
      const name = `${signal} after ${after}${typeof after === 'number' ? ' ms' : ''}`;
      const parent = startParent({helper});
      if (typeof after === 'number') {
        if (after) await new Promise((resolve) => setTimeout(resolve, after));
      } else {
        await parent.line(after);
      }
      parent.child.kill(signal);
      assert.deepEqual(await parent.ended, {code: null, signal}, name);
      assert.deepEqual(fs.readdirSync(parent.tmp), [], name);
    }
  });

  test('after a session, the signal still ends it', TIMEOUT, async () => {
    // The session ends at once (its helper is gone); an interval keeps the parent alive.
    const gone =
        fakeHelper('connects-and-exits', 'net.connect(socketPath, () => process.exit(0));');
    const parent = startParent({helper: gone, setup: 'setInterval(() => {}, 1000);'});
    await parent.line('ended');
    parent.child.kill('SIGTERM');
    assert.deepEqual(await parent.ended, {code: null, signal: 'SIGTERM'});
    assert.deepEqual(fs.readdirSync(parent.tmp), []);
  });

  test('with a listener of its own, the app decides; its exit removes the folder', TIMEOUT,
       async () => {
         const parent = startParent({
           helper: silent,
           setup: "process.on('SIGTERM', () => { console.log('own'); process.exit(7); });",
         });
         await parent.line('session');
         parent.child.kill('SIGTERM');
         assert.deepEqual(await parent.ended, {code: 7, signal: null});
         assert.ok(parent.lines.includes('own'));
         assert.deepEqual(fs.readdirSync(parent.tmp), []);
       });
});
