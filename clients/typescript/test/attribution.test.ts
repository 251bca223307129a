// Every answer and every error reaches the call that drew it, and a command the schema refuses is never written.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Treemon, TreemonCommandError, TreemonError, type ExternalProcess } from '../src/index.js';
import { treemonBinary } from './helpers.js';

test('errors before configure reject exactly the calls that drew them', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  const unexpected: string[] = [];
  treemon.on('unexpectedMessage', (line) => unexpected.push(line));
  try {
    const calls = [
      {
        command: 'setExternalProcesses',
        message: 'configure must be sent before external processes',
        call: () => treemon.setExternalProcesses([{ pid: treemon.pid }]),
      },
      {
        command: 'setSampleInterval',
        message: 'configure must be sent before changing the sample interval',
        call: () => treemon.setSampleInterval(500),
      },
      { command: 'sampleNow', message: 'configure must be sent before sampling', call: () => treemon.sampleNow() },
      {
        command: 'readHistory',
        message: 'configure must be sent before reading history',
        call: () => treemon.readHistory(60_000),
      },
    ];
    const settle = (promise: Promise<unknown>): Promise<unknown> =>
      promise.then(
        (value) => ({ value }),
        (error: unknown) => error,
      );

    // All written in one go, nothing awaited in between: each refused call sits between calls that succeed
    // silently and calls that answer, and the same calls follow again after configure, where they succeed.
    const before = calls.map((row) => ({
      row,
      refused: settle(row.call()),
      quiet: settle(treemon.setStreaming(false)),
      table: settle(treemon.processTable()),
    }));
    const configured = settle(treemon.configure({ rootPid: treemon.pid }));
    const after = calls.map((row) => ({ row, outcome: settle(row.call()) }));

    for (const { row, refused, quiet, table } of before) {
      const error = await refused;
      assert.ok(error instanceof TreemonError, `${row.command} before configure rejects with a TreemonError`);
      assert.deepEqual(
        { code: error.code, message: error.message, recoverable: error.recoverable, command: error.command },
        { code: 'not-configured', message: row.message, recoverable: true, command: row.command },
      );
      assert.deepEqual(await quiet, { value: undefined });
      const answer = (await table) as { value: { pid: number }[] };
      assert.ok(
        answer.value.some((entry) => entry.pid === treemon.pid),
        `processTable after ${row.command}`,
      );
    }
    assert.deepEqual(await configured, { value: undefined });
    for (const { row, outcome } of after) {
      const result = await outcome;
      assert.ok(!(result instanceof Error), `${row.command} after configure: ${String(result)}`);
    }
    assert.deepEqual(unexpected, []);
  } finally {
    await treemon.close();
  }
});

test('commands outside the schema are refused before they are written', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  const unexpected: string[] = [];
  treemon.on('unexpectedMessage', (line) => unexpected.push(line));
  try {
    const cases = [
      { name: 'negative root pid', path: '/rootPid', call: () => treemon.configure({ rootPid: -1 }) },
      { name: 'root pid above 32 bits', path: '/rootPid', call: () => treemon.configure({ rootPid: 2 ** 32 }) },
      {
        name: 'fractional interval',
        path: '/sampleIntervalMs',
        call: () => treemon.configure({ rootPid: 1, sampleIntervalMs: 1.5 }),
      },
      {
        name: 'interval not written exactly',
        path: '/sampleIntervalMs',
        call: () => treemon.setSampleInterval(2 ** 64),
      },
      { name: 'window not a number', path: '/windowMs', call: () => treemon.readHistory(Number.NaN) },
      { name: 'infinite window', path: '/windowMs', call: () => treemon.readHistory(Number.POSITIVE_INFINITY) },
      {
        name: 'external pid as text',
        path: '/processes/0/pid',
        call: () => treemon.setExternalProcesses([{ pid: '7' } as unknown as ExternalProcess]),
      },
      {
        name: 'external with an unknown member',
        path: '/processes/1/name',
        call: () => treemon.setExternalProcesses([{ pid: 7 }, { pid: 8, name: 'x' } as unknown as ExternalProcess]),
      },
      {
        name: 'negative external start time',
        path: '/externalProcesses/0/startTimeMs',
        call: () => treemon.configure({ rootPid: 1, externalProcesses: [{ pid: 7, startTimeMs: -1000 }] }),
      },
      { name: 'enabled not a boolean', path: '/enabled', call: () => treemon.setStreaming(1 as unknown as boolean) },
    ];
    for (const { name, path, call } of cases) {
      await assert.rejects(call(), (error: unknown) => {
        assert.ok(error instanceof TreemonCommandError, name);
        assert.equal(error.faults[0]?.path, path, name);
        return true;
      });
    }
    // None of the refused configures counted: treemon is still unconfigured, and nothing it wrote was unasked for.
    await assert.rejects(treemon.sampleNow(), { name: 'TreemonError', code: 'not-configured', command: 'sampleNow' });
    assert.ok((await treemon.processTable()).length > 0);
    assert.deepEqual(unexpected, []);
    // close() ends treemon through its standard input, which it takes as a normal end.
    assert.deepEqual(await treemon.close(), { status: 0, signal: null, stderr: '' });
  } finally {
    await treemon.close();
  }
});
