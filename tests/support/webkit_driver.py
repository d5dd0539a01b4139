#!/usr/bin/python3
# WebKitGTK (Safari's engine) driven from Node: one JSON command a line on stdin, one JSON
# answer or event a line on stdout. Run under Xvfb with Debian's python3 and
# gir1.2-webkit2-4.1. Pages live in offscreen windows; downloads go to the folder given as
# the first argument under the name the page suggests, as a browser with "always save to
# Downloads" does, and each is reported as it starts, finishes or fails.
#
#   {"id":1,"cmd":"open","url":"...","init":"js run first in every page"} -> {"id":1,"page":1}
#   {"id":2,"cmd":"eval","page":1,"body":"return await ..."}  -> {"id":2,"value":...}|{"id":2,"error":"..."}
#   {"id":3,"cmd":"close","page":1} -> {"id":3}
#   events: {"event":"download","name":..,"state":"started"|"finished"|"failed","error":..}

import json
import os
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

downloads_dir, profile_dir = sys.argv[1], sys.argv[2]
manager = WebKit2.WebsiteDataManager(base_data_directory=os.path.join(profile_dir, 'data'),
                                     base_cache_directory=os.path.join(profile_dir, 'cache'))
context = WebKit2.WebContext.new_with_website_data_manager(manager)
context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
pages = {}
next_page = [1]


def send(message):
    sys.stdout.write(json.dumps(message) + '\n')
    sys.stdout.flush()


def on_download(_context, download):
    state = {'name': None}

    def decide(dl, suggested):
        state['name'] = suggested
        dl.set_allow_overwrite(False)
        dl.set_destination('file://' + os.path.join(downloads_dir, suggested))
        send({'event': 'download', 'name': suggested, 'state': 'started'})
        return True

    def failed(_dl, error):
        state['failed'] = True
        send({'event': 'download', 'name': state['name'], 'state': 'failed', 'error': error.message})

    def finished(_dl):
        if not state.get('failed'):
            send({'event': 'download', 'name': state['name'], 'state': 'finished'})

    download.connect('decide-destination', decide)
    download.connect('failed', failed)
    download.connect('finished', finished)


context.connect('download-started', on_download)


def open_page(command):
    content = WebKit2.UserContentManager()
    if command.get('init'):
        content.add_script(WebKit2.UserScript(command['init'], WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    settings = view.get_settings()
    settings.set_enable_developer_extras(True)
    settings.set_javascript_can_open_windows_automatically(False)
    window = Gtk.OffscreenWindow()
    window.set_default_size(1000, 800)
    window.add(view)
    window.show_all()
    number = next_page[0]
    next_page[0] += 1
    pages[number] = (window, view)
    answered = {'done': False}

    def loaded(_view, event):
        if event == WebKit2.LoadEvent.FINISHED and not answered['done']:
            answered['done'] = True
            send({'id': command['id'], 'page': number})

    def load_failed(_view, _event, uri, error):
        if not answered['done']:
            answered['done'] = True
            send({'id': command['id'], 'error': f'{uri}: {error.message}'})
        return False

    view.connect('load-changed', loaded)
    view.connect('load-failed', load_failed)
    view.load_uri(command['url'])


def evaluate(command):
    _window, view = pages[command['page']]

    def done(v, result):
        try:
            value = v.call_async_javascript_function_finish(result)
            text = value.to_json(0) if value is not None and not value.is_undefined() else None
            send({'id': command['id'], 'value': json.loads(text) if text else None})
        except GLib.Error as error:
            send({'id': command['id'], 'error': error.message})

    view.call_async_javascript_function(command['body'], -1, None, None, None, None, done)


def close_page(command):
    window, view = pages.pop(command['page'])
    view.try_close()
    window.destroy()
    send({'id': command['id']})


def on_input(channel, _condition):
    # Several lines may arrive at once: take every one GLib holds in its buffer.
    while True:
        status, line, _length, _end = channel.read_line()
        if status == GLib.IOStatus.EOF:
            Gtk.main_quit()
            return False
        if line:
            command = json.loads(line)
            try:
                {'open': open_page, 'eval': evaluate, 'close': close_page}[command['cmd']](command)
            except Exception as error:  # a broken command must not end the browser
                send({'id': command.get('id'), 'error': f'{type(error).__name__}: {error}'})
        if not channel.get_buffer_condition() & GLib.IOCondition.IN:
            return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
send({'event': 'ready', 'version': f'{WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}'})
Gtk.main()
