import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { beforeEach, onTestFinished, vi } from "vitest";

// A wait gives up well before the test's own limit (vite.config.ts), so that a test whose page
// never shows what it waits for fails with that wait's message and stops there, instead of
// being abandoned still running beside the next test.
configure({ asyncUtilTimeout: 30_000 });

// After every test and its after-each checks, even when one of them failed: the page goes and
// real timers come back, so that nothing of one test is left for the next.
beforeEach(() => {
  onTestFinished(() => {
    cleanup();
    vi.useRealTimers();
  });
});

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
