// A failure with a sentence for the person at the browser.
export class ReceiveError extends Error {}
