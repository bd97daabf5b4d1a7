// Stand-in page for the back end's tests: shows which transport it found and every event.
const log = (text) => {
  const li = document.createElement('li');
  li.textContent = text;
  document.getElementById('log').append(li);
};
const bridge = window.tovikBridge;
document.getElementById('transport').textContent = bridge ? 'window' : 'browser';
window.tovikEvents = [];
if (bridge) {
  bridge.listen((name, payload) => {
    window.tovikEvents.push({ name, payload });
    log(`${name} ${JSON.stringify(payload)}`);
  });
}
