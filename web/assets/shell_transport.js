// The transport of the window shell (see bridge.js for the interface),
// chosen by the page's origin. A page served by the program's loopback shell
// (http://127.0.0.1:<port>) reaches it over HTTP and one WebSocket: commands
// are POSTed to /__velkrin/invoke with the window's ticket and answered
// {"ok": result} or {"error": text}; events and channel messages (a 4-byte
// little-endian channel id, then the message) arrive on /__velkrin/events. The ticket comes once in the
// launch address's fragment ("#vk=…") and stays in the page's session
// storage, which belongs to its window. Anywhere else there is no program to
// reach: commands fail with a plain text and no event arrives, so a page
// opened on its own shows its defaults instead of breaking.
const TICKET_KEY = 'velkrin.shell.ticket';
const RECONNECT_MS = 1000;
// How long listening waits for the event socket before it goes ahead without
// it (events then arrive once the socket is up).
const SOCKET_WAIT_MS = 5000;

function isLoopbackShell() {
  return location.protocol === 'http:' && location.hostname === '127.0.0.1';
}

// The window's ticket: taken from the fragment (and the fragment dropped
// from the address), else the one kept from before a reload.
function takeTicket() {
  const match = /(?:^#|&)vk=([\w-]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TICKET_KEY, match[1]);
    history.replaceState(history.state, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TICKET_KEY) ?? '';
}

async function errorOf(response) {
  try {
    return await response.json();
  } catch {
    return `${response.status} ${response.statusText}`;
  }
}

function createLoopbackTransport() {
  const ticket = takeTicket();
  let sink = null;
  let openedResolve;
  const opened = new Promise((resolve) => {
    openedResolve = resolve;
  });
  // Started on first use: a socket that never opens must not hold the page's
  // start-up for ever.
  let openedOrLate = null;

  const invoke = async (command, args) => {
    const response = await fetch('/__velkrin/invoke', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: {
        'content-type': 'application/json',
        'x-velkrin-command': command,
        'x-velkrin-ticket': ticket,
      },
      body: JSON.stringify(args ?? {}),
    });
    // A refusal of the shell, or a command it does not know.
    if (!response.ok) throw await errorOf(response);
    const answer = await response.json();
    if (Object.hasOwn(answer, 'error')) throw answer.error;
    return answer.ok;
  };

  // The file goes as the request's body, read from disk by the browser as
  // it is sent; its name travels percent-encoded.
  const upload = async (file) => {
    const response = await fetch('/__velkrin/upload', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: {
        'content-type': 'application/octet-stream',
        'x-velkrin-ticket': ticket,
        'x-velkrin-name': encodeURIComponent(file.name),
      },
      body: file,
    });
    if (!response.ok) throw await errorOf(response);
    const answer = await response.json();
    if (Object.hasOwn(answer, 'error')) throw answer.error;
    return answer.ok;
  };

  // Events are sent to a window only once it listens; listening waits for
  // the socket so that nothing sent right after is lost, but not for ever.
  const whenOpen = () => {
    openedOrLate ??= Promise.race([opened, new Promise((resolve) => setTimeout(resolve, SOCKET_WAIT_MS))]);
    return openedOrLate;
  };

  const onMessage = ({ data }) => {
    if (typeof data === 'string') {
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        return;
      }
      sink?.event(message.event, message.payload);
    } else if (data instanceof ArrayBuffer && data.byteLength >= 4) {
      const id = new DataView(data).getUint32(0, true);
      sink?.message(id, data.slice(4));
    }
  };

  const open = () => {
    const url = `ws://${location.host}/__velkrin/events?ticket=${encodeURIComponent(ticket)}`;
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => openedResolve());
    socket.addEventListener('message', onMessage);
    // The program may be busy or restarting; a page that lives keeps trying.
    socket.addEventListener('close', () => setTimeout(open, RECONNECT_MS));
  };

  return {
    connect(s) {
      sink = s;
      open();
    },
    invoke,
    upload,
    whenOpen,
    async subscribe(name) {
      await whenOpen();
      await invoke('plugin:event|listen', { event: name });
    },
  };
}

export function createShellTransport() {
  if (isLoopbackShell()) return createLoopbackTransport();
  return {
    connect() {},
    invoke(command) {
      return Promise.reject(`${command}: the program is not connected`);
    },
  };
}
