// The command checker against the command schema itself: what treemon reads passes, what it would refuse (and what
// JavaScript cannot write exactly) does not.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { commandSchema } from '../src/generated/command-schema.js';
import { SchemaChecker } from '../src/validate.js';

const checker = new SchemaChecker(commandSchema);

test('commands in object and array form that conform pass', () => {
  const accepted = [
    '{"type":"configure","version":3,"rootPid":4711,"sampleIntervalMs":1000,"externalProcesses":[{"pid":80,"startTimeMs":1700000000000},{"pid":81}]}',
    '{"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0}',
    '{"version":3,"requestId":"r-1","type":"processTable"}',
    '{"type":"setExternalProcesses","version":3,"processes":[{"pid":7,"startTimeMs":null}]}',
    '{"type":"sampleNow","version":3,"requestId":""}',
    '["readHistory",3,"h-2",60000]',
    '["configure",3,1,1000]',
    '["configure",3,1,1000,[{"pid":2}]]',
    '["configure",3,1,1000,[[2],[3,null],[4,1700000000000]]]',
    '{"type":"setExternalProcesses","version":3,"processes":[{"pid":7},[8,1700000000000]]}',
    '["shutdown",3]',
  ];
  for (const line of accepted) assert.deepEqual(checker.check(commandSchema, JSON.parse(line)), [], line);
});

test('commands that do not conform are refused with where the fault is', () => {
  const refused: { definition: string; value: unknown; path: string }[] = [
    { definition: 'ShutdownCommand', value: { type: 'shutdown' }, path: '' },
    { definition: 'ShutdownCommand', value: { type: 'shutdown', version: 2 }, path: '/version' },
    {
      definition: 'ConfigureCommand',
      value: { type: 'configure', version: 3, rootPid: 1, sampleIntervalMs: 0, externalProcesses: null },
      path: '/externalProcesses',
    },
    {
      definition: 'ConfigureCommand',
      value: { type: 'configure', version: 3, rootPid: -1, sampleIntervalMs: 0 },
      path: '/rootPid',
    },
    {
      definition: 'SetSampleIntervalCommand',
      value: { type: 'setSampleInterval', version: 3, sampleIntervalMs: 1000.5 },
      path: '/sampleIntervalMs',
    },
    {
      definition: 'SetSampleIntervalCommand',
      value: { type: 'setSampleInterval', version: 3, sampleIntervalMs: '1000' },
      path: '/sampleIntervalMs',
    },
    {
      definition: 'SetSampleIntervalCommand',
      value: { type: 'setSampleInterval', version: 3, sampleIntervalMs: 2 ** 53 },
      path: '/sampleIntervalMs',
    },
    { definition: 'SampleNowCommand', value: { type: 'sampleNow', version: 3, requestId: null }, path: '/requestId' },
    {
      definition: 'SampleNowCommand',
      value: { type: 'sampleNow', version: 3, requestId: 'lone \uD800 surrogate' },
      path: '/requestId',
    },
    {
      definition: 'SetStreamingCommand',
      value: { type: 'setStreaming', version: 3, enabled: true, note: 'ignored by treemon' },
      path: '/note',
    },
    {
      definition: 'SetExternalProcessesCommand',
      value: { type: 'setExternalProcesses', version: 3, processes: [{ startTimeMs: 5 }] },
      path: '/processes/0',
    },
    { definition: 'ShutdownCommand', value: { type: 'restart', version: 3 }, path: '/type' },
    { definition: 'ShutdownCommandArray', value: ['shutdown', 3, 4], path: '' },
    { definition: 'ConfigureCommandArray', value: ['configure', 3, 1], path: '' },
    { definition: 'ReadHistoryCommandArray', value: ['readHistory', 3, 'h', -1], path: '/3' },
    {
      definition: 'SetExternalProcessesCommand',
      value: { type: 'setExternalProcesses', version: 3, processes: [[7, 1700000000000, 1]] },
      path: '/processes/0',
    },
    {
      definition: 'SetExternalProcessesCommand',
      value: { type: 'setExternalProcesses', version: 3, processes: [[7.5]] },
      path: '/processes/0/0',
    },
  ];
  for (const { definition, value, path } of refused) {
    const text = JSON.stringify(value);
    const faults = checker.checkDefinition(definition, value);
    assert.ok(
      faults.some((fault) => fault.path === path),
      `${text}: a fault at "${path}" among ${JSON.stringify(faults)}`,
    );
    assert.notDeepEqual(checker.check(commandSchema, value), [], `${text} is no command at all`);
  }
  assert.notDeepEqual(checker.check(commandSchema, 'shutdown'), []);
});
