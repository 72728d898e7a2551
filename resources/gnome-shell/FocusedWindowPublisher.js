// The focused window's WM class, title and process id, told to Brisko Desktop alone over the session
// bus. The object is served only while the app owns its bus name, its method answers only that
// name's owner, and each time the focus moves or the focused window's class or title changes a
// signal goes to that owner alone (addressed to it, so no other program's match rule receives it).
const APP_BUS_NAME = 'com.brisko.desktop';
const FOCUSED_WINDOW_PATH = '/com/brisko/desktop/FocusedWindow';
const FOCUSED_WINDOW_INTERFACE = 'com.brisko.desktop.FocusedWindow';
const FOCUSED_WINDOW_IFACE = `
<node>
  <interface name="${FOCUSED_WINDOW_INTERFACE}">
    <method name="GetFocusedWindow">
      <arg type="a{sv}" direction="out" name="window"/>
    </method>
    <signal name="FocusedWindowChanged">
      <arg type="a{sv}" name="window"/>
    </signal>
  </interface>
</node>`;

class FocusedWindowPublisher {
    enable() {
        this._window = null;
        this._windowSignals = [];
        this._app = null; // the unique name owning APP_BUS_NAME, while one does
        this._dbus = Gio.DBusExportedObject.wrapJSObject(FOCUSED_WINDOW_IFACE, this);
        this._focusSignal = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
        this._appWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, APP_BUS_NAME,
            Gio.BusNameWatcherFlags.NONE,
            (connection, name, owner) => this._appAppeared(owner),
            () => this._appVanished());
    }

    disable() {
        Gio.bus_unwatch_name(this._appWatch);
        global.display.disconnect(this._focusSignal);
        this._unfollow();
        this._appVanished();
        this._dbus = null;
    }

    // GetFocusedWindow (the handler that receives the call itself, so that it can see the sender): the
    // focused window now, an empty dictionary when no window has the focus; refused to all but the app.
    GetFocusedWindowAsync(parameters, invocation) {
        if (this._app === null || invocation.get_sender() !== this._app) {
            invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                `Only the owner of ${APP_BUS_NAME} may read the focused window`);
            return;
        }
        invocation.return_value(new GLib.Variant('(a{sv})', [this._describe(global.display.focus_window)]));
    }

    _appAppeared(owner) {
        if (this._app === null)
            this._dbus.export(Gio.DBus.session, FOCUSED_WINDOW_PATH);
        this._app = owner;
        this._publish();
    }

    _appVanished() {
        if (this._app !== null)
            this._dbus.unexport();
        this._app = null;
    }

    _follow() {
        this._unfollow();
        const window = global.display.focus_window;
        if (window) {
            this._window = window;
            this._windowSignals = ['notify::title', 'notify::wm-class'].map(
                name => window.connect(name, () => this._publish()));
        }
        this._publish();
    }

    _unfollow() {
        for (const id of this._windowSignals)
            this._window.disconnect(id);
        this._window = null;
        this._windowSignals = [];
    }

    _publish() {
        if (this._app === null)
            return;
        Gio.DBus.session.emit_signal(this._app, FOCUSED_WINDOW_PATH, FOCUSED_WINDOW_INTERFACE,
            'FocusedWindowChanged', new GLib.Variant('(a{sv})', [this._describe(this._window)]));
    }

    // Keys are left out when the window does not say: no class, no title, no known process.
    _describe(window) {
        const out = {};
        if (!window)
            return out;
        const text = (key, value) => {
            if (typeof value === 'string' && value.length > 0)
                out[key] = new GLib.Variant('s', value);
        };
        text('wmClass', window.get_wm_class());
        text('wmClassInstance', window.get_wm_class_instance());
        text('title', window.get_title());
        const pid = window.get_pid();
        if (pid > 0)
            out.pid = new GLib.Variant('x', pid);
        return out;
    }
}
