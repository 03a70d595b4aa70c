import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => cleanup());

// jsdom has no media playback; a paused element that plays on request is enough here.
Object.defineProperty(HTMLMediaElement.prototype, "paused", {
  configurable: true,
  get(this: HTMLMediaElement & { _playing?: boolean }) {
    return !this._playing;
  },
});
HTMLMediaElement.prototype.play = function (this: HTMLMediaElement & { _playing?: boolean }) {
  this._playing = true;
  this.dispatchEvent(new Event("play"));
  return Promise.resolve();
};
HTMLMediaElement.prototype.pause = function (this: HTMLMediaElement & { _playing?: boolean }) {
  this._playing = false;
  this.dispatchEvent(new Event("pause"));
};
HTMLMediaElement.prototype.load = function () {};

// No canvas in jsdom: the filmstrip then simply stays empty.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
