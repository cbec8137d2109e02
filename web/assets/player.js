// Media playback of a phone's screen and camera: the `MediaFrame` parser and
// the video and audio players. Filled in with the mirror window.
export {};
