// The ES module entry point: the very same classes as the CommonJS build's (one copy, so that an `instanceof` test
// holds whichever way a host loaded the client), re-exported by name.
export * from './index.js';
