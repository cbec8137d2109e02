// An in-page stand-in for the program, injected before the page's scripts
// (page.addInitScript) after globalThis.__velkrinFixtures was set. It answers
// commands from the fixtures and lets a test fire events and channel messages
// through globalThis.__velkrinFake. fixtures.refusedEvents makes listening
// to the events it names fail (and a start_up that names one, as the program
// refuses a call as a whole). start_up answers each read from the fixtures,
// after sending fixtures.startUpEvents ([name, payload] pairs), which the
// program could send while it reads. Its log of commands and the language set
// with set_language live in session storage, so they survive a reload the
// way the program's state would.
(() => {
  const fixtures = globalThis.__velkrinFixtures ?? {};
  const commands = fixtures.commands ?? {};
  const STORE = '__velkrinFake';
  let saved = { calls: [] };
  try {
    saved = JSON.parse(sessionStorage.getItem(STORE) ?? 'null') ?? saved;
  } catch {
    // a document without storage (about:blank) gets a fresh log
  }
  const persist = () => {
    try {
      sessionStorage.setItem(STORE, JSON.stringify(saved));
    } catch {}
  };

  let sink = null;
  const subscribed = [];

  globalThis.__velkrinFake = {
    get calls() {
      return saved.calls;
    },
    subscribed,
    emit(name, payload) {
      sink.event(name, payload);
    },
    send(channelId, bytes) {
      sink.message(channelId, Uint8Array.from(bytes).buffer);
    },
  };

  function answer(command) {
    if (!Object.hasOwn(commands, command)) throw `no fixture for ${command}`;
    let value = commands[command];
    if (value !== null && typeof value === 'object' && Object.hasOwn(value, '$error')) throw value.$error;
    if (command === 'ui_env' && Object.hasOwn(saved, 'language')) value = { ...value, language: saved.language };
    return structuredClone(value);
  }

  function startUp({ events, reads }) {
    for (const name of events) {
      if (Object.hasOwn(fixtures.refusedEvents ?? {}, name)) throw fixtures.refusedEvents[name];
    }
    subscribed.push(...events);
    for (const [name, payload] of fixtures.startUpEvents ?? []) sink.event(name, payload);
    const answers = {};
    for (const read of reads) {
      try {
        answers[read] = { ok: answer(read) };
      } catch (e) {
        answers[read] = { error: e };
      }
    }
    return answers;
  }

  globalThis.__velkrinTransport = {
    connect(s) {
      sink = s;
    },
    async subscribe(name) {
      subscribed.push(name);
      // fixtures.refusedEvents: event name -> the error its listen fails with
      if (Object.hasOwn(fixtures.refusedEvents ?? {}, name)) throw fixtures.refusedEvents[name];
    },
    async invoke(command, args) {
      saved.calls.push({ command, args });
      if (command === 'set_language') saved.language = args.language;
      persist();
      if (command === 'start_up' && !Object.hasOwn(commands, command)) return startUp(args);
      return answer(command);
    },
  };

  globalThis.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    globalThis.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
})();
