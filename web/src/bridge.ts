// The page's only way to the native side of Sablo Desktop.
//
// invoke(command, args) sends one command with a JSON argument object and resolves with the
// JSON reply, or rejects with the command's error value: the user sentence, as a plain string,
// unchanged. convertFileSrc(id) turns a preview id into the URL an <img> or <video> loads.
//
// The native bridge lives in a script world of its own; a relay there listens for the events
// below on this document and answers with events of its own. Payloads cross the two worlds as
// JSON text.

const REQUEST_EVENT = "sablo:invoke";
const REPLY_EVENT = "sablo:reply";
const MEDIA_ORIGIN_EVENT = "sablo:media-origin";
const MEDIA_ORIGIN_ANSWER = "sablo:media-origin-answer";

/** The rejection value when no native side answers (the page runs outside Sablo Desktop). */
export const BRIDGE_UNAVAILABLE = "Sablo Desktop is not available";

export type InvokeArgs = Record<string, unknown>;

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: string) => void };

const pending = new Map<number, Pending>();
let nextId = 1;
let listening = false;

function onReply(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return;
  let reply: Reply;
  try {
    reply = JSON.parse(detail) as Reply;
  } catch {
    return;
  }
  const waiter = pending.get(reply.id);
  if (!waiter) return;
  pending.delete(reply.id);
  if (reply.ok) waiter.resolve(reply.value ?? null);
  else waiter.reject(typeof reply.error === "string" ? reply.error : String(reply.error));
}

function listen(): void {
  if (listening) return;
  document.addEventListener(REPLY_EVENT, onReply);
  listening = true;
}

/**
 * Calls a native command. Resolves with its JSON reply (null for commands that reply nothing);
 * rejects with the error sentence as a string.
 */
export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  listen();
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    const request = new CustomEvent(REQUEST_EVENT, {
      detail: JSON.stringify({ id, cmd: command, args }),
      cancelable: true,
    });
    // The relay cancels the event when it takes the request; nobody did: no native side.
    if (document.dispatchEvent(request)) {
      pending.delete(id);
      reject(BRIDGE_UNAVAILABLE);
    }
  });
}

let mediaOrigin: string | null = null;

// Asks the relay, synchronously, for the origin of the program's preview server.
function previewOrigin(): string | null {
  if (mediaOrigin !== null) return mediaOrigin;
  const take = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail === "string") mediaOrigin = detail;
  };
  document.addEventListener(MEDIA_ORIGIN_ANSWER, take);
  document.dispatchEvent(new CustomEvent(MEDIA_ORIGIN_EVENT));
  document.removeEventListener(MEDIA_ORIGIN_ANSWER, take);
  return mediaOrigin;
}

/**
 * The URL under which the web view loads the preview `id` of the scheme `protocol`. Previews
 * are served over the program's loopback preview server, which images and video both read;
 * outside the program the custom-scheme form is returned.
 */
export function convertFileSrc(id: string, protocol = "sablo-media"): string {
  const path = encodeURIComponent(id);
  const origin = protocol === "sablo-media" ? previewOrigin() : null;
  return origin !== null ? `${origin}/${path}` : `${protocol}://localhost/${path}`;
}
