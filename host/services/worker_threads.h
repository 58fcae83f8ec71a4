// VoWorkerThreads.call { params = {...}, func = f }: runs f on a worker
// thread while the calling task waits, and returns f's results to it.
//
// f moves to the worker as a dumped chunk and runs in a Lua state of its
// own, so it may use nothing of its caller but its parameters: a function
// with upvalues is refused, and its environment on the worker is a fresh
// table over the worker's globals (so one call's globals do not reach the
// next). A worker state has Lua's standard libraries, WIN_ENV and MAC_ENV
// as on the host, and `import` of the worker's modules: VoWorkspace (the
// host's shell service, on the same backend) and ZpErrors. Each of the
// host's worker threads keeps its own state for as long as the host lives.
//
// Parameters (params[1] to params[#params]) and results are plain values:
// nil, booleans, numbers, strings, and tables of them without metatables;
// tables shared or cyclic stay so in the copy. Anything else is an error
// naming where it was found. An error on the worker is raised again in the
// calling task: a string or a plain value as it is, a user error as a user
// error, any other value as its tostring text.
#pragma once
