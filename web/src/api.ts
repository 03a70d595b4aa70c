// The twelve commands of the native side, each with exactly its own argument
// object. Nothing else in the page talks to the bridge.
import * as bridge from "./bridge";
import type { Account, Edits, Mode, SelectedFile, Status, UpdateInfo } from "./types";

export interface Api {
  status(): Promise<Status>;
  account(): Promise<Account>;
  checkUpdate(): Promise<UpdateInfo | null>;
  installUpdate(): Promise<void>;
  selectInput(): Promise<SelectedFile | null>;
  signIn(): Promise<void>;
  signOut(): Promise<void>;
  runTask(mode: Mode, edits: Edits): Promise<void>;
  cancelTask(): Promise<void>;
  saveResult(): Promise<string | null>;
  openSavedResult(): Promise<void>;
  openSupport(): Promise<void>;
  /** The URL under which the preview scheme serves a preview id. */
  mediaUrl(previewId: string): string;
}

const call = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
  bridge.invoke(cmd, args) as Promise<T>;

export const nativeApi: Api = {
  status: () => call<Status>("status"),
  account: () => call<Account>("account"),
  checkUpdate: () => call<UpdateInfo | null>("check_update"),
  installUpdate: () => call<void>("install_update"),
  selectInput: () => call<SelectedFile | null>("select_input"),
  signIn: () => call<void>("sign_in"),
  signOut: () => call<void>("sign_out"),
  runTask: (mode, edits) => call<void>("run_task", { mode, edits }),
  cancelTask: () => call<void>("cancel_task"),
  saveResult: () => call<string | null>("save_result"),
  openSavedResult: () => call<void>("open_saved_result"),
  openSupport: () => call<void>("open_support"),
  mediaUrl: (id) => bridge.convertFileSrc(id, "sablo-media"),
};

/** A failed command's sentence, as the toast shows it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}
