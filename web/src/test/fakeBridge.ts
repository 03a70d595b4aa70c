// A stand-in for the native side: answers each command from a table the test
// fills, and records every call with its arguments.
import type { Status } from "../types";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export const calls: Call[] = [];
export const handlers = new Map<string, Handler>();

export const STATUS: Status = {
  signedIn: true,
  running: false,
  progress: 0,
  phase: "Ready when you are",
  hasResult: false,
  workerReady: true,
  resultPreview: null,
};

export let status: Status = { ...STATUS };

export function setStatus(patch: Partial<Status>): void {
  status = { ...status, ...patch };
}

/** A promise the test resolves or rejects by hand, for a command still under way. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function resetBridge(): void {
  calls.length = 0;
  handlers.clear();
  status = { ...STATUS };
  handlers.set("status", () => status);
  handlers.set("check_update", () => null);
  handlers.set("account", () => ({ name: "Ada Lovelace" }));
}

export async function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  calls.push({ cmd, args });
  const handler = handlers.get(cmd);
  if (!handler) throw `no handler for ${cmd}`;
  return handler(args ?? {});
}

export function convertFileSrc(id: string, protocol = "sablo-media"): string {
  return `${protocol}://localhost/${id}`;
}

export const commandsCalled = (cmd: string): Call[] => calls.filter((c) => c.cmd === cmd);
