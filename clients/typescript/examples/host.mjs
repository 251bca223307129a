// A host's whole session with treemon: watch a tree with a busy child, stream, sample, read back, shut down.
import { spawn } from 'node:child_process';
import { Treemon, ioRates } from 'treemon-client';

const busy = spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' });
const treemon = await Treemon.start();
const { sidecarVersion, platform, arch } = treemon.hello;
console.log(`treemon ${sidecarVersion} on ${platform}/${arch}`);

// Refused before configure, and the error names the call that drew it.
const refused = await treemon.setSampleInterval(500).catch((error) => error);
console.log(`${refused.command} refused: ${refused.code}`);
console.log(`${(await treemon.processTable()).length} processes on this machine`);

await treemon.setStreaming(true); // before configure, so the first timed sample is streamed too
await treemon.configure({ rootPid: process.pid, sampleIntervalMs: 250 });
for await (const { sequence, processes } of treemon.snapshots()) {
  const child = processes.find((sample) => sample.pid === busy.pid);
  console.log(`snapshot ${sequence}: ${processes.length} processes, child at ${child?.cpuPercent}% CPU`);
  if (sequence === 3) break;
}

const now = await treemon.sampleNow();
const history = await treemon.readHistory(60_000);
const rates = ioRates(history[0], now);
console.log(`sample ${now.sequence}; history holds ${history.length}; I/O rates for ${rates.size} processes`);

await treemon.shutdown();
busy.kill();
console.log(`treemon exited with status ${(await treemon.exited).status}`);
