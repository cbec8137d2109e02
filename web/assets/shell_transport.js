// The transport of the window shell (see bridge.js for the interface). Until
// the shell serves the pages, there is no program to reach: commands fail
// with a plain text and no event arrives, so a page opened on its own shows
// its defaults instead of breaking.
export function createShellTransport() {
  return {
    connect() {},
    invoke(command) {
      return Promise.reject(`${command}: the program is not connected`);
    },
  };
}
